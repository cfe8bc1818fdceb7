// Shared values that components redraw on: a value with listeners, and the hook that reads it.
import { useEffect, useState } from 'preact/hooks';

export interface Signal<T> {
  value: T;
  subscribe(fn: () => void): () => void;
}

export function signal<T>(initial: T): Signal<T> {
  let current = initial;
  const listeners = new Set<() => void>();
  return {
    get value() {
      return current;
    },
    set value(next: T) {
      if (Object.is(next, current)) return;
      current = next;
      for (const fn of [...listeners]) fn();
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

// The signal's value; the component redraws whenever it changes.
export function useSignal<T>(s: Signal<T>): T {
  const [, redraw] = useState(0);
  useEffect(() => s.subscribe(() => redraw((n) => n + 1)), [s]);
  return s.value;
}
