import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';

// What the built page may load: its own files (from veltrin://app/ or the serve origin), calls to
// its own origin, and poster images from TVmaze's image host. Nothing else leaves the machine.
export const CONTENT_POLICY = [
  "default-src 'self' veltrin:",
  "img-src 'self' veltrin: data: https://static.tvmaze.com",
  "connect-src 'self' veltrin:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

// The policy travels inside index.html, so the desktop window and `veltrin serve` both apply it.
// Only the build gets it: the dev server injects inline scripts of its own.
function contentPolicy(): Plugin {
  return {
    name: 'veltrin-content-policy',
    apply: 'build',
    transformIndexHtml: () => [
      { tag: 'meta', attrs: { 'http-equiv': 'Content-Security-Policy', content: CONTENT_POLICY }, injectTo: 'head-prepend' },
    ],
  };
}

// Relative asset paths: the page is served from veltrin://app/ on the desktop
// and from http://127.0.0.1:PORT/ by `veltrin serve`.
export default defineConfig({
  base: './',
  plugins: [react(), contentPolicy()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 800,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
