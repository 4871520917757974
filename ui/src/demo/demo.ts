// Development preview: installs a stand-in for the window's native message handler, then
// starts the real page. Open /demo.html?demo=<scenario> on the Vite dev server.
import { installFakeNative } from './fake-native';

installFakeNative(new URLSearchParams(window.location.search).get('demo') ?? 'signin');
await import('../main');
