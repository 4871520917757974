import { defineConfig, type Plugin } from 'vite';

// The built page is served from memory by the launcher's own URL scheme and by
// veltaris-bridge. A module script needs a CORS-checked fetch, which a custom scheme of
// the web view does not pass, so the bundle is one IIFE loaded by a classic deferred
// script; with one style sheet under /assets/ and no module preloads it runs the same
// whichever origin serves it.
function classicScript(): Plugin {
  return {
    name: 'veltaris-classic-script',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        return html
          .replace(/<script type="module" crossorigin src=/g, '<script defer src=')
          .replace(/(<link\b[^>]*?) crossorigin\b/g, '$1');
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [classicScript()],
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
