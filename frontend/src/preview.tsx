// Previews: images in a lightbox with next and previous, video and audio streamed (the browser
// asks for byte ranges), PDFs, and text with editing and saving.
import { useEffect, useState } from 'preact/hooks';
import { api, rawUrl, session, type Item } from './api';
import { Modal, notify, openDialog } from './dialogs';
import { t } from './i18n';
import { Icon } from './icons';

// images: the pictures next/previous step through (none for other kinds).
export function openPreview(item: Item, images: Item[], reload?: () => void) {
  openDialog((done) => <Preview start={item} siblings={images.length ? images : [item]} close={() => { done(null); reload?.(); }} />);
}

function Preview(props: { start: Item; siblings: Item[]; close: () => void }) {
  const [index, setIndex] = useState(Math.max(0, props.siblings.findIndex((i) => i.path === props.start.path)));
  const item = props.siblings[index] ?? props.start;
  const step = (d: number) => setIndex((i) => (i + d + props.siblings.length) % props.siblings.length);
  const canStep = props.siblings.length > 1;
  return (
    <Modal title={item.name} onClose={props.close} wide>
      <div class="preview" onKeyDown={(e) => {
        if (!canStep || (e.target as HTMLElement).closest('textarea')) return;
        if (e.key === 'ArrowRight') step(1);
        if (e.key === 'ArrowLeft') step(-1);
      }}>
        {canStep && <button class="nav prev" aria-label={t('previous')} onClick={() => step(-1)}><Icon name="left" size={28} /></button>}
        <Body key={item.path} item={item} />
        {canStep && <button class="nav next" aria-label={t('next')} onClick={() => step(1)}><Icon name="right" size={28} /></button>}
      </div>
      <div class="buttons">
        {session.value?.perm.download && <a class="button" href={rawUrl(item.path)} download={item.name}><Icon name="download" /> {t('download')}</a>}
        <button onClick={props.close}>{t('close')}</button>
      </div>
    </Modal>
  );
}

function Body({ item }: { item: Item }) {
  if (item.type === 'image') return <img class="media" src={rawUrl(item.path, { inline: true })} alt={item.name} />;
  if (item.type === 'video') return <video class="media" src={rawUrl(item.path, { inline: true })} controls autoplay />;
  if (item.type === 'audio') return <audio src={rawUrl(item.path, { inline: true })} controls autoplay />;
  if (item.type === 'pdf') return <iframe class="media pdf" src={rawUrl(item.path, { inline: true })} title={item.name} />;
  if (item.type === 'text' || item.type === '') return <TextEditor item={item} />;
  return <p>{t('noPreview')}</p>;
}

function TextEditor({ item }: { item: Item }) {
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState('');
  const [state, setState] = useState('');
  const canEdit = !!session.value?.perm.modify;
  useEffect(() => {
    api.resource(item.path).then((f) => { setText(f.content ?? ''); setSaved(f.content ?? ''); },
                                 (e) => setState((e as Error).message));
  }, [item.path]);
  const save = async () => {
    if (text === null) return;
    setState(t('saving'));
    try {
      await api.save(item.path, text);
      setSaved(text);
      setState(t('saved'));
      notify(t('saved'));
    } catch (e) {
      setState((e as Error).message);
    }
  };
  if (text === null) return <p role="status">{state || t('loading')}</p>;
  return (
    <div class="editor">
      <textarea aria-label={item.name} value={text} readOnly={!canEdit} spellcheck={false}
                onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
                onKeyDown={(e) => { if ((e.ctrlKey || e.metaKey) && e.key === 's') { e.preventDefault(); save(); } }} />
      {canEdit && (
        <div class="editor-bar">
          <span role="status">{text !== saved ? t('unsaved') : state}</span>
          <button class="primary" disabled={text === saved} onClick={save}>{t('save')}</button>
        </div>
      )}
    </div>
  );
}
