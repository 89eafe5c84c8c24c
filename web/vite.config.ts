import { defineConfig } from 'vite';

// The server embeds exactly these file names, so the build writes fixed names instead of hashes:
// the two pages' entry scripts, one chunk shared by both pages (libraries and shared code), one
// stylesheet, and the font faces renamed from the font packages' file names.
const fonts: Record<string, string> = {
  'geist-cyrillic-ext-wght-normal': 'DjL33-gN',
  'geist-cyrillic-wght-normal': 'BEAKL7Jp',
  'geist-latin-ext-wght-normal': 'DC-KSUi6',
  'geist-latin-wght-normal': 'BgDaEnEv',
  'geist-mono-cyrillic-ext-wght-normal': 'X_5orZeX',
  'geist-mono-cyrillic-wght-normal': 'DiZS0aHC',
  'geist-mono-latin-ext-wght-normal': 'Bwz-egvJ',
  'geist-mono-latin-wght-normal': 'XN7g48iV',
  'geist-mono-symbols2-wght-normal': 'CO5SzqOn',
  'geist-mono-vietnamese-wght-normal': 'DadHysG0',
  'geist-vietnamese-wght-normal': '6IgcOCM7',
};

export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      input: { index: 'index.html', worker: 'worker.html' },
      output: {
        entryFileNames: (chunk) =>
          chunk.name === 'index' ? 'assets/index-CTE7_S3T.js' : 'assets/worker-Dyy7n_lq.js',
        chunkFileNames: 'assets/worker-status-DNn6gB5B.js',
        assetFileNames: (asset) => {
          const name = (asset.names && asset.names[0]) || asset.name || '';
          if (name.endsWith('.css')) return 'assets/worker-status-D177-FR0.css';
          const base = name.replace(/^.*\//, '').replace(/\.woff2$/, '');
          if (name.endsWith('.woff2') && fonts[base]) return `assets/${base}-${fonts[base]}.woff2`;
          throw new Error(`unexpected asset in the console build: ${name}`);
        },
        manualChunks: (id) =>
          id.includes('/node_modules/') || id.includes('/src/shared/') ? 'worker-status' : undefined,
      },
    },
  },
});
