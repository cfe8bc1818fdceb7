// The front-end is served by the file service from frontend/dist: index.html for every path
// without a route, the rest under the static prefix. The daemon fills in the field references
// ("[{[ .StaticURL ]}]" and the others) as it serves a file, so the same build works behind any
// prefix; nothing else in a built file may look like one.
import { defineConfig, type Plugin } from 'vite';

const open = '[{[';

function fieldReferences(): Plugin {
  let serve = false;
  return {
    name: 'tarnwell-field-references',
    configResolved(config) {
      serve = config.command === 'serve';
    },
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const dev = { BaseURL: '', Name: 'ZEB', StaticURL: '', Version: 'dev' };
        const data = serve ? JSON.stringify(dev) : `${open} .Json ]}]`;
        const statics = serve ? '' : `${open} .StaticURL ]}]`;
        const head =
          `<title>${serve ? 'ZEB' : `${open} .Name ]}]`}</title>\n` +
          `<link rel="icon" href="${statics}/img/icon.svg" type="image/svg+xml">\n` +
          `<script>window.tarnwell = ${data};</script>\n`;
        return html
          .replace('</head>', `${head}</head>`)
          .replaceAll('"./assets/', `"${statics}/assets/`);
      },
    },
    generateBundle(_, bundle) {
      for (const [name, item] of Object.entries(bundle)) {
        const text = item.type === 'chunk' ? item.code : String(item.source);
        if (name !== 'index.html' && text.includes(open)) {
          this.error(`${name} holds "${open}", which the daemon would read as a field reference`);
        }
      }
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [fieldReferences()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022', assetsInlineLimit: 0 },
  server: {
    proxy: { '/api': process.env.TARNWELL_URL ?? 'http://127.0.0.1:8080' },
  },
});
