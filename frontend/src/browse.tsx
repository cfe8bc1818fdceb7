// The folder view: breadcrumbs, the toolbar, the list or grid of entries (drawn only where it is
// visible, so that a folder of ten thousand entries scrolls smoothly), selection by mouse and
// keyboard, drag and drop uploads, and the actions on the selection.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, api, rawUrl, session, thumbUrl, type Item, type Listing } from './api';
import { confirmDialog, notify, openDialog, promptDialog } from './dialogs';
import { t } from './i18n';
import { Icon, itemIcon } from './icons';
import { navigate } from './router';
import { signal, useSignal } from './state';
import { droppedFiles, uploadAll, type Picked } from './uploads';
import { baseName, formatDate, formatSize, join, parent, validName } from './util';
import { FolderPicker } from './picker';
import { openPreview } from './preview';
import { ArchiveDialog, ShareDialog } from './share';
import { SearchPanel } from './search';

const scrollPositions = new Map<string, number>();
// Items cut or copied for pasting into another folder.
const clipboard = signal<{ paths: string[]; action: 'copy' | 'rename' } | null>(null);

const rowHeight = 44;
const tileWidth = 150;
const tileHeight = 170;

export function Browse({ path }: { path: string }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState('');
  // Selection and cursor are state for drawing and refs for the handlers: a key pressed right
  // after a click may come before the page is redrawn.
  const [selected, setSelectedState] = useState<Set<string>>(new Set());
  const selectedRef = useRef(selected);
  const setSelected = (s: Set<string>) => { selectedRef.current = s; setSelectedState(s); };
  const [cursor, setCursorState] = useState(0);
  const cursorRef = useRef(0);
  const setCursor = (c: number) => { cursorRef.current = c; setCursorState(c); };
  const [dropping, setDropping] = useState(false);
  const [searching, setSearching] = useState(false);
  const user = useSignal(session);
  // The user's stored view, or the one just chosen while the change is on its way.
  const [chosenMode, setViewMode] = useState<string | null>(null);
  const viewMode = chosenMode ?? (user?.viewMode === 'mosaic' ? 'mosaic' : 'list');
  const clip = useSignal(clipboard);
  const pane = useRef<HTMLDivElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const dirInput = useRef<HTMLInputElement>(null);

  // Only the latest load is drawn: an answer overtaken by a later one (a sort or a folder
  // chosen meanwhile) would bring back what was there before.
  const loads = useRef(0);
  const load = async (keepSelection = false) => {
    const n = ++loads.current;
    try {
      const l = await api.resource(path);
      if (n !== loads.current) return;
      if (!l.isDir) {
        navigate(`/files${parent(path)}`, true);
        openPreview(l, []);
        return;
      }
      setListing(l);
      setError('');
      if (!keepSelection) setSelected(new Set());
    } catch (e) {
      if (n !== loads.current) return;
      setError((e as Error).message);
      setListing(null);
    }
  };
  useEffect(() => {
    setListing(null);
    setCursor(0);
    load();
  }, [path]);

  const items = listing?.items ?? [];
  const names = useMemo(() => new Set(items.map((i) => i.name)), [listing]);
  const chosen = items.filter((i) => selected.has(i.path));
  const perm = user?.perm;

  const open = (item: Item) => {
    if (item.isDir) {
      scrollPositions.set(path, pane.current?.scrollTop ?? 0);
      navigate(`/files${item.path}`);
    } else {
      openPreview(item, item.type === 'image' ? items.filter((i) => i.type === 'image') : [], load);
    }
  };

  // An action on the folder, with a progress bar while it runs (a copy of a large folder takes
  // a while) and its error in words.
  const [working, setWorking] = useState(0);
  const run = async (work: () => Promise<unknown>, done?: string) => {
    setWorking((n) => n + 1);
    try {
      await work();
      if (done) notify(done);
    } catch (e) {
      notify((e as Error).message, true);
    }
    setWorking((n) => n - 1);
    await load(true);
  };

  const rename = async (item: Item) => {
    const name = await promptDialog(t('rename'), t('newName'), item.name, t('rename'),
                                    (v) => validName(v) && (v === item.name || !names.has(v)));
    if (name && name !== item.name) run(() => api.patch(item.path, join(path, name), 'rename'));
  };
  const remove = async (list: Item[]) => {
    if (list.length === 0) return;
    const ok = await confirmDialog(t('delete'), t('confirmDelete', { n: list.length }), t('delete'));
    if (ok) run(async () => { for (const i of list) await api.remove(i.path); });
  };
  const transfer = async (list: Item[], action: 'copy' | 'rename') => {
    if (list.length === 0) return;
    const dest = await openDialog<string>((done) => <FolderPicker start={path} action={t(action === 'copy' ? 'copy' : 'move')} done={done} />);
    if (dest !== null) run(() => paste({ paths: list.map((i) => i.path), action }, dest));
  };
  const paste = async (what: { paths: string[]; action: 'copy' | 'rename' }, dest: string) => {
    for (const p of what.paths) {
      const target = join(dest, baseName(p));
      if (target !== p) await api.patch(p, target, what.action);
    }
  };
  const newFolder = async () => {
    const name = await promptDialog(t('newFolder'), t('folderName'), '', t('create'), (v) => validName(v) && !names.has(v));
    if (name) run(() => api.mkdir(join(path, name)));
  };
  const newFile = async () => {
    const name = await promptDialog(t('newFile'), t('fileName'), '', t('create'), (v) => validName(v) && !names.has(v));
    if (name) run(() => api.create(join(path, name)));
  };
  const download = (list: Item[]) => {
    if (list.length === 1 && !list[0].isDir) {
      location.assign(rawUrl(list[0].path));
      return;
    }
    openDialog<string>((done) => <ArchiveDialog dir={path} names={list.map((i) => i.name)} done={done} />);
  };
  const uploadPicked = async (picked: Picked[], dirs: string[] = []) => {
    try {
      for (const d of dirs) await api.mkdir(join(path, d)).catch((e) => { if (!(e instanceof ApiError) || e.status !== 409) throw e; });
      await uploadAll(picked, path, new Set(names));
    } catch (e) {
      notify((e as Error).message, true);
    }
    load(true);
  };
  const setSort = async (by: string) => {
    if (!user || !listing) return;
    const asc = listing.sorting.by === by ? !listing.sorting.asc : true;
    await run(() => api.updateUser({ id: user.id, sorting: { by, asc } }, ['sorting']));
  };
  const switchView = async (mode: string) => {
    setViewMode(mode);
    if (user) api.updateUser({ id: user.id, viewMode: mode }, ['viewMode']).then(() => api.renew()).catch(() => {});
  };

  const select = (index: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => {
    const item = items[index];
    if (!item) return;
    const from = cursorRef.current;
    setCursor(index);
    if (e.shiftKey) {
      const [a, b] = [Math.min(from, index), Math.max(from, index)];
      setSelected(new Set(items.slice(a, b + 1).map((i) => i.path)));
    } else if (e.ctrlKey || e.metaKey) {
      const next = new Set(selectedRef.current);
      if (next.has(item.path)) next.delete(item.path);
      else next.add(item.path);
      setSelected(next);
    } else {
      setSelected(new Set([item.path]));
    }
  };

  const columns = viewMode === 'mosaic' ? Math.max(1, Math.floor((pane.current?.clientWidth ?? 800) / tileWidth)) : 1;
  const onKey = (e: KeyboardEvent) => {
    if ((e.target as HTMLElement).closest('input, textarea, select')) return;
    const cursor = cursorRef.current;
    const chosen = items.filter((i) => selectedRef.current.has(i.path));
    const mod = e.ctrlKey || e.metaKey;
    const step: Record<string, number> = { ArrowDown: columns, ArrowUp: -columns, ArrowRight: 1, ArrowLeft: -1, PageDown: 10 * columns, PageUp: -10 * columns };
    if (e.key in step && (columns > 1 || e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key.startsWith('Page'))) {
      e.preventDefault();
      select(Math.min(items.length - 1, Math.max(0, cursor + step[e.key])), { shiftKey: e.shiftKey, ctrlKey: false, metaKey: false });
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      select(e.key === 'Home' ? 0 : items.length - 1, { shiftKey: e.shiftKey, ctrlKey: false, metaKey: false });
    } else if (e.key === 'Enter' && items[cursor]) {
      e.preventDefault();
      open(items[cursor]);
    } else if (e.key === 'Backspace' && path !== '/') {
      navigate(`/files${parent(path)}`);
    } else if (e.key === 'Delete' && perm?.delete) {
      remove(chosen);
    } else if (e.key === 'F2' && perm?.rename && chosen.length === 1) {
      e.preventDefault();
      rename(chosen[0]);
    } else if (mod && e.key === 'a') {
      e.preventDefault();
      setSelected(new Set(items.map((i) => i.path)));
    } else if (mod && (e.key === 'c' || e.key === 'x') && chosen.length) {
      clipboard.value = { paths: chosen.map((i) => i.path), action: e.key === 'c' ? 'copy' : 'rename' };
      notify(t('clipboard', { n: chosen.length }));
    } else if (mod && e.key === 'v' && clip) {
      const what = clip;
      if (what.action === 'rename') clipboard.value = null;
      run(() => paste(what, path));
    } else if (e.key === 'Escape') {
      setSelected(new Set());
    }
  };
  useEffect(() => {
    const slash = (e: KeyboardEvent) => {
      if (e.key === '/' && !(e.target as HTMLElement).closest('input, textarea, select, [role=dialog]')) {
        e.preventDefault();
        setSearching(true);
      }
    };
    window.addEventListener('keydown', slash);
    return () => window.removeEventListener('keydown', slash);
  }, []);

  const crumbs = path.split('/').filter(Boolean);
  return (
    <div class="browse"
         onDragOver={(e) => { if (perm?.create && e.dataTransfer?.types.includes('Files')) { e.preventDefault(); setDropping(true); } }}
         onDragLeave={(e) => { if (e.currentTarget === e.target) setDropping(false); }}
         onDrop={async (e) => {
           e.preventDefault();
           setDropping(false);
           if (!e.dataTransfer || !perm?.create) return;
           const { files, dirs } = await droppedFiles(e.dataTransfer.items);
           uploadPicked(files, dirs);
         }}>
      <nav class="crumbs" aria-label={t('folder')}>
        <ol>
          <li><a href="/files/" onClick={(e) => { e.preventDefault(); navigate('/files/'); }}>{t('home')}</a></li>
          {crumbs.map((c, i) => {
            const to = '/' + crumbs.slice(0, i + 1).join('/');
            return (
              <li key={to}>
                <a href={`/files${to}`} aria-current={i === crumbs.length - 1 ? 'page' : undefined}
                   onClick={(e) => { e.preventDefault(); navigate(`/files${to}`); }}>{c}</a>
              </li>
            );
          })}
        </ol>
      </nav>
      <div class="toolbar" role="toolbar" aria-label={t('actions')}>
        {perm?.create && <>
          <button onClick={() => fileInput.current?.click()}><Icon name="upload" /><span>{t('upload')}</span></button>
          <button class="wide-only" onClick={() => dirInput.current?.click()}><Icon name="folder" /><span>{t('uploadFolder')}</span></button>
          <button onClick={newFolder}><Icon name="plus" /><span>{t('newFolder')}</span></button>
          <button class="wide-only" onClick={newFile}><Icon name="text" /><span>{t('newFile')}</span></button>
        </>}
        {clip && perm?.create && <button onClick={() => { const w = clip; if (w.action === 'rename') clipboard.value = null; run(() => paste(w, path)); }}>
          <Icon name="copy" /><span>{t('paste')}</span></button>}
        <span class="spacer" />
        <button onClick={() => setSearching(true)} aria-label={t('search')} title={`${t('search')} (/)`}><Icon name="search" /></button>
        <label class="sort">
          <span class="visually-hidden">{t('sortBy')}</span>
          <select value={listing?.sorting.by || 'name'} disabled={!listing} onChange={(e) => setSort((e.target as HTMLSelectElement).value)}>
            <option value="name">{t('name')}</option>
            <option value="size">{t('size')}</option>
            <option value="modified">{t('modified')}</option>
          </select>
        </label>
        <button aria-label={listing?.sorting.asc ? t('ascending') : t('descending')} title={listing?.sorting.asc ? t('ascending') : t('descending')}
                disabled={!listing} onClick={() => listing && setSort(listing.sorting.by || 'name')}>
          <Icon name={listing?.sorting.asc ? 'up' : 'down'} />
        </button>
        <button aria-pressed={viewMode === 'list'} aria-label={t('listView')} onClick={() => switchView('list')}><Icon name="list" /></button>
        <button aria-pressed={viewMode === 'mosaic'} aria-label={t('gridView')} onClick={() => switchView('mosaic')}><Icon name="grid" /></button>
        <input ref={fileInput} type="file" multiple hidden data-picker="files" onChange={(e) => {
          const input = e.target as HTMLInputElement;
          uploadPicked([...(input.files ?? [])].map((file) => ({ file, rel: file.name })));
          input.value = '';
        }} />
        <input ref={dirInput} type="file" multiple hidden data-picker="folder" {...{ webkitdirectory: true }} onChange={(e) => {
          const input = e.target as HTMLInputElement;
          uploadPicked([...(input.files ?? [])].map((file) => ({ file, rel: file.webkitRelativePath || file.name })));
          input.value = '';
        }} />
      </div>
      {/* Always there, empty or not, so that selecting never moves the entries under the pointer. */}
      {chosen.length === 0 ? <div class="selection none">{items.length > 0 && t('selectHint')}</div> : (
        <div class="selection" role="toolbar" aria-label={t('selected', { n: chosen.length })}>
          <span>{t('selected', { n: chosen.length })}</span>
          {perm?.download && <button onClick={() => download(chosen)}><Icon name="download" /><span>{t('download')}</span></button>}
          {perm?.rename && chosen.length === 1 && <button onClick={() => rename(chosen[0])}><Icon name="edit" /><span>{t('rename')}</span></button>}
          {perm?.rename && <button onClick={() => transfer(chosen, 'rename')}><Icon name="move" /><span>{t('move')}</span></button>}
          {perm?.create && <button onClick={() => transfer(chosen, 'copy')}><Icon name="copy" /><span>{t('copy')}</span></button>}
          {perm?.share && chosen.length === 1 && <button onClick={() => openDialog((done) => <ShareDialog item={chosen[0]} done={done} />)}>
            <Icon name="share" /><span>{t('share')}</span></button>}
          {perm?.delete && <button class="danger" onClick={() => remove(chosen)}><Icon name="trash" /><span>{t('delete')}</span></button>}
        </div>
      )}
      {working > 0 && <div class="working" role="progressbar" aria-label={t('working')} />}
      {searching && <SearchPanel dir={path} onClose={() => setSearching(false)} />}
      {error ? (
        <div class="message error" role="alert"><p>{error}</p><button onClick={() => load()}>{t('retry')}</button></div>
      ) : !listing ? (
        <div class="message" role="status">{t('loading')}</div>
      ) : (
        <Entries items={items} mode={viewMode} selected={selected} cursor={cursor} pane={pane} path={path}
                 onSelect={select} onOpen={open} onKey={onKey} />
      )}
      <footer class="status">{listing && t('items', { n: items.length })}</footer>
      {dropping && <div class="drop" aria-hidden="true">{t('dropHere')}</div>}
    </div>
  );
}

interface EntriesProps {
  items: Item[];
  mode: string;
  selected: Set<string>;
  cursor: number;
  pane: { current: HTMLDivElement | null };
  path: string;
  onSelect: (i: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => void;
  onOpen: (item: Item) => void;
  onKey: (e: KeyboardEvent) => void;
}

// Only the rows in view (and a few around them) are in the page.
function Entries(p: EntriesProps) {
  const [scroll, setScroll] = useState(0);
  const [size, setSize] = useState({ w: 800, h: 600 });
  useLayoutEffect(() => {
    const el = p.pane.current;
    if (!el) return;
    const observe = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    observe.observe(el);
    el.scrollTop = scrollPositions.get(p.path) ?? 0;
    setScroll(el.scrollTop);
    return () => observe.disconnect();
  }, [p.path]);
  const grid = p.mode === 'mosaic';
  const columns = grid ? Math.max(1, Math.floor(size.w / tileWidth)) : 1;
  const height = grid ? tileHeight : rowHeight;
  const rows = Math.ceil(p.items.length / columns);
  const first = Math.max(0, Math.floor(scroll / height) - 4);
  const last = Math.min(rows, Math.ceil((scroll + size.h) / height) + 4);
  // Keeps the row under the keyboard cursor in view once it moves (not on arrival, which
  // restores the scroll position instead).
  const lastCursor = useRef(p.cursor);
  useEffect(() => {
    const el = p.pane.current;
    if (!el || lastCursor.current === p.cursor) return;
    lastCursor.current = p.cursor;
    const top = Math.floor(p.cursor / columns) * height;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + height > el.scrollTop + el.clientHeight) el.scrollTop = top + height - el.clientHeight;
  }, [p.cursor]);
  const shown: preact.JSX.Element[] = [];
  for (let r = first; r < last; r++) {
    for (let c = 0; c < columns; c++) {
      const index = r * columns + c;
      const item = p.items[index];
      if (!item) break;
      const style = grid
        ? { top: r * height, left: c * (size.w / columns), width: size.w / columns, height }
        : { top: r * height, height };
      shown.push(
        <div key={item.path} id={`entry-${index}`} role="option" aria-selected={p.selected.has(item.path)}
             aria-setsize={p.items.length} aria-posinset={index + 1}
             class={`entry${p.selected.has(item.path) ? ' selected' : ''}${index === p.cursor ? ' cursor' : ''}`}
             style={style} data-name={item.name}
             onClick={(e) => {
               // On a phone a tap opens, or, once something is selected, adds to the selection;
               // a long press (the context menu) selects. A mouse click selects.
               if ((e as unknown as PointerEvent).pointerType !== 'touch') p.onSelect(index, e);
               else if (p.selected.size === 0) p.onOpen(item);
               else p.onSelect(index, { shiftKey: false, ctrlKey: true, metaKey: false });
             }}
             onContextMenu={(e) => {
               e.preventDefault();
               p.onSelect(index, { shiftKey: false, ctrlKey: p.selected.size > 0, metaKey: false });
             }}
             onDblClick={() => p.onOpen(item)}>
          {grid ? <Tile item={item} /> : <Row item={item} />}
        </div>,
      );
    }
  }
  return (
    <div class={`entries ${grid ? 'grid' : 'list'}`}>
      {!grid && (
        <div class="list-head" aria-hidden="true">
          <span class="col-name">{t('name')}</span><span class="col-size">{t('size')}</span><span class="col-date">{t('modified')}</span>
        </div>
      )}
      <div class="pane" ref={p.pane} tabIndex={0} role="listbox" aria-multiselectable="true" aria-label={t('files')}
           aria-activedescendant={p.items.length ? `entry-${p.cursor}` : undefined}
           onScroll={(e) => { const top = (e.target as HTMLElement).scrollTop; setScroll(top); scrollPositions.set(p.path, top); }}
           onKeyDown={p.onKey}>
        {p.items.length === 0 ? <p class="empty">{t('emptyFolder')}</p> : (
          <div class="spacer-box" style={{ height: rows * height }}>{shown}</div>
        )}
      </div>
    </div>
  );
}

function Row({ item }: { item: Item }) {
  return (
    <>
      <span class="col-name"><Icon name={itemIcon(item.type, item.isDir)} /><span class="label">{item.name}</span></span>
      <span class="col-size">{item.isDir ? '' : formatSize(item.size)}</span>
      <span class="col-date">{formatDate(item.modified)}</span>
    </>
  );
}

// A tile: a thumbnail for images and videos, fetched only once it is drawn (and so in view).
function Tile({ item }: { item: Item }) {
  const [broken, setBroken] = useState(false);
  const thumb = !broken && (item.type === 'image' || item.type === 'video');
  return (
    <>
      <span class="thumb">
        {thumb ? <img src={thumbUrl(item, 256)} alt="" loading="lazy" decoding="async" onError={() => setBroken(true)} />
               : <Icon name={itemIcon(item.type, item.isDir)} size={48} />}
      </span>
      <span class="label">{item.name}</span>
    </>
  );
}

