import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

// A dialog over the page. It closes with its close button (every dialog has one, whatever it
// shows), with Escape and with a click outside it; focus moves into it when it opens and back to
// where it was when it closes.
export function Modal({ id, onClose, label, children }: { id?: string; onClose: () => void; label?: string; children: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // A click outside closes only when it also began outside: a selection dragged out of the
  // dialog, or a press inside released outside, leaves it open.
  const downOutside = useRef(false);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('input, select, textarea, button:not(.modal-close)');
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
  const outside = (e: MouseEvent) => e.target === e.currentTarget;
  return (
    <div
      class="modal"
      role="dialog"
      aria-modal="true"
      aria-label={label}
      id={id}
      onMouseDown={(e) => {
        downOutside.current = outside(e);
      }}
      onClick={(e) => {
        if (outside(e) && downOutside.current) close.current();
        downOutside.current = false;
      }}
    >
      <div ref={box}>
        {children}
        <button type="button" class="modal-close" aria-label="Close" title="Close" onClick={() => close.current()}>×</button>
      </div>
    </div>
  );
}
