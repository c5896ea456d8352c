/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The page is served by the desktop shell from its own scheme, so every asset URL is relative
// and the output goes to ui/dist, which the shell embeds at build time.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The page is one script, one style sheet and the small version chunk; nothing is preloaded,
    // so no helper script has to insert link elements at run time.
    modulePreload: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        chunkFileNames: 'assets/app-[hash].js',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // The style sheet test reads the sheet's text; other style imports stay inert in tests.
    css: { include: [/styles\.css/] },
  },
});
