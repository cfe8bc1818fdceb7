// Uploads: files and whole folders from the picker or a drop, three at a time, each with its
// progress and a cancel button; a name that is taken asks whether to replace, skip or keep both.
import { ApiError, upload } from './api';
import { conflictDialog, type Conflict } from './dialogs';
import { t } from './i18n';
import { signal, useSignal } from './state';
import { Icon } from './icons';
import { formatSize, freeName, join } from './util';

export interface Job {
  id: number;
  file: File;
  target: string;  // the path it is written to
  loaded: number;
  state: 'queued' | 'running' | 'done' | 'failed' | 'cancelled' | 'skipped';
  error?: string;
  abort: AbortController;
}

export const jobs = signal<Job[]>([]);
let nextId = 1;
const parallel = 3;

const update = (job: Job, change: Partial<Job>) => {
  Object.assign(job, change);
  jobs.value = [...jobs.value];
};

// One file to upload and its path below the folder it is dropped on ("a/b.txt").
export interface Picked {
  file: File;
  rel: string;
}

// The files below the dropped items, folders walked.
export async function droppedFiles(items: DataTransferItemList): Promise<{ files: Picked[]; dirs: string[] }> {
  const files: Picked[] = [];
  const dirs: string[] = [];
  const walk = async (entry: FileSystemEntry, prefix: string): Promise<void> => {
    if (entry.isFile) {
      const file = await new Promise<File>((ok, fail) => (entry as FileSystemFileEntry).file(ok, fail));
      files.push({ file, rel: prefix + entry.name });
      return;
    }
    const dir = entry as FileSystemDirectoryEntry;
    dirs.push(prefix + entry.name);
    const reader = dir.createReader();
    for (;;) {
      const batch = await new Promise<FileSystemEntry[]>((ok, fail) => reader.readEntries(ok, fail));
      if (batch.length === 0) break;
      for (const child of batch) await walk(child, `${prefix}${entry.name}/`);
    }
  };
  // Taken before the first await: the list empties once the drop event is over.
  const dropped = [...items].filter((i) => i.kind === 'file').map((i) => ({ entry: i.webkitGetAsEntry(), file: i.getAsFile() }));
  for (const { entry, file } of dropped) {
    if (entry) await walk(entry, '');
    else if (file) files.push({ file, rel: file.name });  // no entry for files made by a script
  }
  return { files, dirs };
}

// Uploads picked into dir; existing names are checked against taken. Resolves once all ended.
export async function uploadAll(picked: Picked[], dir: string, taken: Set<string>): Promise<void> {
  const batch: Job[] = picked.map((p) => ({
    id: nextId++, file: p.file, target: join(dir, p.rel), loaded: 0, state: 'queued', abort: new AbortController(),
  }));
  jobs.value = [...jobs.value.filter((j) => j.state === 'running' || j.state === 'queued'), ...batch];
  let policy: Conflict | null = null;
  let asking: Promise<unknown> = Promise.resolve();
  // One question at a time, however many uploads meet a taken name at once.
  const decide = (name: string) => {
    const answer = asking.then(async (): Promise<Conflict> => policy ?? (await conflictDialog(name)) ?? { choice: 'skip', all: false });
    asking = answer.then((c) => { if (c.all) policy = c; });
    return answer;
  };
  const run = async (job: Job) => {
    if (job.abort.signal.aborted) return;
    update(job, { state: 'running' });
    try {
      // A name the folder shows already is asked about before its bytes are sent; the server's
      // 409 catches the rest (names in uploaded subfolders, names that appeared meanwhile).
      const known = taken.has(job.target.slice(dir.length).replace(/^\//, ''));
      let status = known ? 409 : await upload(job.target, job.file, false, (n) => update(job, { loaded: n }), job.abort.signal);
      if (status === 409) {
        const c = await decide(job.target.split('/').pop() ?? '');
        if (c.choice === 'skip') return update(job, { state: 'skipped' });
        if (c.choice === 'keep') {
          const slash = job.target.lastIndexOf('/');
          job.target = job.target.slice(0, slash + 1) + freeName(job.target.slice(slash + 1), (n) => taken.has(n));
          taken.add(job.target.slice(slash + 1));
        }
        status = await upload(job.target, job.file, c.choice === 'replace', (n) => update(job, { loaded: n }), job.abort.signal);
        if (status === 409) throw new ApiError(409, '');
      }
      update(job, { state: 'done', loaded: job.file.size });
    } catch (e) {
      if (e instanceof DOMException && e.name === 'AbortError') update(job, { state: 'cancelled' });
      else update(job, { state: 'failed', error: (e as Error).message });
    }
  };
  const queue = [...batch];
  await Promise.all(Array.from({ length: parallel }, async () => {
    for (let job = queue.shift(); job; job = queue.shift()) await run(job);
  }));
}

export function cancelAll() {
  for (const j of jobs.value) if (j.state === 'queued' || j.state === 'running') j.abort.abort();
  jobs.value = jobs.value.map((j) => (j.state === 'queued' ? { ...j, state: 'cancelled' } : j));
}

export function UploadPanel() {
  const list = useSignal(jobs);
  if (list.length === 0) return null;
  const total = list.reduce((n, j) => n + j.file.size, 0);
  const loaded = list.reduce((n, j) => n + (j.state === 'done' ? j.file.size : j.loaded), 0);
  const active = list.some((j) => j.state === 'running' || j.state === 'queued');
  const percent = total ? Math.round((loaded / total) * 100) : 100;
  return (
    <section class="uploads" aria-label={t('uploading')}>
      <header>
        <strong>{active ? `${t('uploading')} ${percent}%` : t('uploadDone')}</strong>
        <progress max={100} value={percent} aria-label={t('uploading')} />
        {active ? <button onClick={cancelAll}>{t('cancel')}</button>
                : <button aria-label={t('close')} onClick={() => (jobs.value = [])}><Icon name="close" /></button>}
      </header>
      <ul>
        {list.map((j) => (
          <li key={j.id} class={`job ${j.state}`}>
            <span class="job-name" title={j.target}>{j.target.split('/').pop()}</span>
            <progress max={j.file.size || 1} value={j.state === 'done' ? j.file.size || 1 : j.loaded}
                      aria-label={j.target.split('/').pop()} />
            <span class="job-state">
              {j.state === 'running' || j.state === 'queued' ? formatSize(j.loaded) + ' / ' + formatSize(j.file.size)
                : j.state === 'failed' ? j.error : t(j.state as 'done' | 'cancelled' | 'skipped')}
            </span>
            {(j.state === 'running' || j.state === 'queued') &&
              <button class="icon-button" aria-label={`${t('cancel')} ${j.file.name}`} onClick={() => {
                j.abort.abort();
                if (j.state === 'queued') update(j, { state: 'cancelled' });
              }}><Icon name="close" size={16} /></button>}
          </li>
        ))}
      </ul>
    </section>
  );
}
