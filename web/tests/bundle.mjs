// Loads a console source module (TypeScript) in node for a table test: it is bundled with esbuild
// (Vite's own) so that the source itself is what runs.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));

// `source` is relative to web/src, e.g. "shared/format.ts".
export async function load(source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-bundle-'));
  const outfile = path.join(dir, 'module.mjs');
  try {
    await build({
      entryPoints: [path.join(here, '..', 'src', source)],
      bundle: true,
      format: 'esm',
      platform: 'node',
      outfile,
      logLevel: 'error',
      jsx: 'automatic',
      jsxImportSource: 'preact',
    });
    return await import(pathToFileURL(outfile).href);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The failures of a table test, and its one JSON line of outcome (exit 1 when a case failed).
export function cases() {
  const failures = [];
  return {
    same(got, want, label) {
      if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`${label}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
    },
    done() {
      console.log(JSON.stringify({ ok: failures.length === 0, failures }));
      process.exit(failures.length === 0 ? 0 : 1);
    },
  };
}
