// Choosing a destination folder for a move or a copy.
import { useEffect, useState } from 'preact/hooks';
import { api, type Item } from './api';
import { Modal } from './dialogs';
import { t } from './i18n';
import { Icon } from './icons';
import { parent } from './util';

export function FolderPicker(props: { start: string; action: string; done: (path: string | null) => void }) {
  const [dir, setDir] = useState(props.start);
  const [folders, setFolders] = useState<Item[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setFolders(null);
    api.resource(dir).then((l) => { setFolders(l.items.filter((i) => i.isDir)); setError(''); },
                          (e) => setError((e as Error).message));
  }, [dir]);
  return (
    <Modal title={`${props.action}: ${dir}`} onClose={() => props.done(null)}>
      <ul class="picker" role="listbox" aria-label={t('folder')}>
        {dir !== '/' && <li><button onClick={() => setDir(parent(dir))}><Icon name="up" /> ..</button></li>}
        {folders?.map((f) => (
          <li key={f.path}><button onClick={() => setDir(f.path)}><Icon name="folder" /> {f.name}</button></li>
        ))}
        {!folders && !error && <li>{t('loading')}</li>}
        {error && <li role="alert">{error}</li>}
      </ul>
      <div class="buttons">
        <button onClick={() => props.done(null)}>{t('cancel')}</button>
        <button class="primary" onClick={() => props.done(dir)}>{t('choose')}</button>
      </div>
    </Modal>
  );
}
