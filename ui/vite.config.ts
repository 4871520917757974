import { defineConfig } from 'vite';

// The page is served from memory by the launcher's own URL scheme and by veltaris-bridge:
// one classic script and one style sheet under /assets/, no module preloads, so it runs
// the same whichever origin it is given.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  server: { port: 1420, strictPort: true },
  build: {
    target: 'es2020',
    outDir: 'dist',
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { format: 'iife', inlineDynamicImports: true },
    },
  },
});
