import type { ComponentChildren } from 'preact';
import { href, linkHandler } from './router';

export function Link({ to, children, class: cls }: { to: string; children: ComponentChildren; class?: string }) {
  return (
    <a href={href(to)} onClick={linkHandler(to)} class={cls}>
      {children}
    </a>
  );
}
