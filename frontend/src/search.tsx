// Search below the current folder with the server's query words (type:image, "quoted words",
// case:sensitive).
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, isMissingRoute, type SearchHit } from './api';
import { t } from './i18n';
import { Icon } from './icons';
import { navigate } from './router';
import { join, parent } from './util';

export function SearchPanel(props: { dir: string; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchHit[] | null>(null);
  const running = useRef<AbortController | null>(null);
  useEffect(() => () => running.current?.abort(), []);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const run = async (e: Event) => {
    e.preventDefault();
    if (!query.trim()) return;
    running.current?.abort();
    const ctrl = new AbortController();
    running.current = ctrl;
    setBusy(true);
    setError('');
    setResults([]);
    let all: SearchHit[] = [];
    try {
      await api.search(props.dir, query, (found) => {
        if (found.length) setResults((all = [...all, ...found]));
      }, ctrl.signal);
    } catch (err) {
      if (ctrl.signal.aborted) return;
      setError(isMissingRoute(err) ? t('err_route') : (err as Error).message);
      setResults(null);
    }
    setBusy(false);
  };
  return (
    <section class="search" role="search" onKeyDown={(e) => e.key === 'Escape' && props.onClose()}>
      <form onSubmit={run}>
        <Icon name="search" />
        <input ref={input} type="search" value={query} aria-label={t('searchHint')} placeholder={t('searchHint')}
               onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <button type="submit" class="primary">{t('search')}</button>
        <button type="button" aria-label={t('close')} onClick={props.onClose}><Icon name="close" /></button>
      </form>
      <div aria-live="polite">
        {busy && <p>{t('searching')}</p>}
        {error && <p class="error" role="alert">{error}</p>}
        {results && (results.length === 0 ? !busy && <p>{t('noResults')}</p> : (
          <>
            <p>{results.length} {t('results')}</p>
            <ul class="results">
              {results.slice(0, 500).map((r) => {
                const full = join(props.dir, r.path);
                return (
                  <li key={r.path}>
                    <a href={`/files${r.dir ? full : parent(full)}`} onClick={(e) => {
                      e.preventDefault();
                      props.onClose();
                      navigate(`/files${r.dir ? full : parent(full)}`);
                    }}><Icon name={r.dir ? 'folder' : 'file'} size={16} /> {r.path}</a>
                  </li>
                );
              })}
            </ul>
          </>
        ))}
      </div>
    </section>
  );
}
