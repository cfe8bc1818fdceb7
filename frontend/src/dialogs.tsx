// Modal dialogs opened from anywhere: a stack of them over the page, each answering a promise.
// Focus moves into a dialog when it opens and back where it was when it closes; Escape cancels.
import type { ComponentChildren, VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { signal, useSignal } from './state';
import { t } from './i18n';

type Render = (done: (value: unknown) => void) => VNode;
const stack = signal<{ id: number; render: Render; done: (v: unknown) => void }[]>([]);
let nextId = 1;

export function openDialog<T>(render: (done: (value: T | null) => void) => VNode): Promise<T | null> {
  return new Promise((resolve) => {
    const id = nextId++;
    const back = document.activeElement as HTMLElement | null;
    const done = (value: unknown) => {
      stack.value = stack.value.filter((d) => d.id !== id);
      back?.focus?.();
      resolve(value as T | null);
    };
    stack.value = [...stack.value, { id, render: render as Render, done }];
  });
}

export function DialogHost() {
  const dialogs = useSignal(stack);
  return <>{dialogs.map((d) => <div key={d.id}>{d.render(d.done)}</div>)}</>;
}

// The open modals, the last on top: Escape closes the top one wherever the focus is.
const open: { close: () => void }[] = [];
window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || open.length === 0) return;
  e.preventDefault();
  open[open.length - 1].close();
});

export function Modal(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const self = useRef({ close: props.onClose });
  self.current.close = props.onClose;
  // Before the dialog is first drawn: focus moved later would take typing away from a field
  // the person has already clicked into.
  useLayoutEffect(() => {
    const first = box.current?.querySelector<HTMLElement>('[autofocus], input, textarea, select, button.primary, button');
    first?.focus();
    const me = self.current;
    open.push(me);
    return () => { open.splice(open.indexOf(me), 1); };
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Tab' && box.current) {
      const all = [...box.current.querySelectorAll<HTMLElement>('button, input, textarea, select, a[href], [tabindex="0"]')]
        .filter((el) => !el.hasAttribute('disabled'));
      if (all.length === 0) return;
      const first = all[0];
      const last = all[all.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  };
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={`dialog${props.wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-label={props.title}
           ref={box} onKeyDown={onKey}>
        <h2>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

export function confirmDialog(title: string, message: string, action: string): Promise<boolean | null> {
  return openDialog<boolean>((done) => (
    <Modal title={title} onClose={() => done(null)}>
      <p>{message}</p>
      <div class="buttons">
        <button onClick={() => done(null)}>{t('cancel')}</button>
        <button class="primary danger" autofocus onClick={() => done(true)}>{action}</button>
      </div>
    </Modal>
  ));
}

function PromptBody(props: { label: string; initial: string; action: string; check: (v: string) => boolean;
                             done: (v: string | null) => void }) {
  const [value, setValue] = useState(props.initial);
  const input = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.focus();
    const dot = props.initial.lastIndexOf('.');
    el.setSelectionRange(0, dot > 0 ? dot : props.initial.length);
  }, []);
  const ok = props.check(value);
  return (
    <form onSubmit={(e) => { e.preventDefault(); if (ok) props.done(value.trim()); }}>
      <label class="field">
        <span>{props.label}</span>
        <input ref={input} value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
      </label>
      <div class="buttons">
        <button type="button" onClick={() => props.done(null)}>{t('cancel')}</button>
        <button type="submit" class="primary" disabled={!ok}>{props.action}</button>
      </div>
    </form>
  );
}

export function promptDialog(title: string, label: string, initial: string, action: string,
                             check: (v: string) => boolean): Promise<string | null> {
  return openDialog<string>((done) => (
    <Modal title={title} onClose={() => done(null)}>
      <PromptBody label={label} initial={initial} action={action} check={check} done={done} />
    </Modal>
  ));
}

// What to do with an upload whose name is taken, and whether for the rest too.
export type Conflict = { choice: 'replace' | 'skip' | 'keep'; all: boolean };

function ConflictBody(props: { name: string; done: (c: Conflict | null) => void }) {
  const [all, setAll] = useState(false);
  return (
    <>
      <p>{t('conflict', { name: props.name })}</p>
      <label class="check"><input type="checkbox" checked={all} onChange={() => setAll(!all)} /> {t('applyAll')}</label>
      <div class="buttons">
        <button onClick={() => props.done({ choice: 'skip', all })}>{t('skip')}</button>
        <button onClick={() => props.done({ choice: 'keep', all })}>{t('keepBoth')}</button>
        <button class="primary" autofocus onClick={() => props.done({ choice: 'replace', all })}>{t('replace')}</button>
      </div>
    </>
  );
}

export function conflictDialog(name: string): Promise<Conflict | null> {
  return openDialog<Conflict>((done) => (
    <Modal title={t('upload')} onClose={() => done(null)}>
      <ConflictBody name={name} done={done} />
    </Modal>
  ));
}

// A short message at the bottom of the page, read out by screen readers.
export const toast = signal<{ text: string; error: boolean } | null>(null);
let toastTimer = 0;
export function notify(text: string, error = false) {
  toast.value = { text, error };
  clearTimeout(toastTimer);
  toastTimer = window.setTimeout(() => (toast.value = null), error ? 8000 : 3000);
}
export function Toast() {
  const current = useSignal(toast);
  return (
    <div class={`toast${current ? ' show' : ''}${current?.error ? ' error' : ''}`} role={current?.error ? 'alert' : 'status'}
         aria-live="polite">
      {current?.text}
    </div>
  );
}
