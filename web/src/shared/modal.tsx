import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

// A dialog over the page. Escape closes it; focus moves into it when it opens and back to where
// it was when it closes.
export function Modal({ id, onClose, label, children }: { id?: string; onClose: () => void; label?: string; children: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('input, select, textarea, button');
    first?.focus();
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close.current();
      }
    };
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('keydown', key);
      before?.focus?.();
    };
  }, []);
  return (
    <div class="modal" role="dialog" aria-modal="true" aria-label={label} id={id}>
      <div ref={box}>{children}</div>
    </div>
  );
}
