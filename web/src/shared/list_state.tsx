import type { ComponentChildren } from 'preact';
import type { ApiError } from './api';
import { Card, ErrorBox, Loading } from './ui';

type Content = ComponentChildren | (() => ComponentChildren);

function show(content: Content): ComponentChildren {
  return typeof content === 'function' ? content() : content;
}

// What a loaded section shows: the error that stopped it, named by `what` (with "Try again" where
// `retry` is given), a spinner while `loading`, the page's own `empty` text when `items` is given
// and has none, else the children (a function is called only then, so it may rely on the data
// being there). With `keep`, the items already shown stay under an error (a later page of them
// failed to load).
export function ListState({
  error,
  what,
  retry,
  loading,
  items,
  empty,
  keep,
  children,
}: {
  error?: ApiError | null;
  what?: string;
  retry?: () => void;
  loading?: boolean;
  items?: readonly unknown[];
  empty?: ComponentChildren;
  keep?: boolean;
  children: Content;
}) {
  const none = items !== undefined && items.length === 0;
  const blank = none && empty !== undefined;
  const state = error ? <ErrorBox error={error} what={what ?? ''} retry={retry} /> : loading ? <Loading /> : blank ? empty : null;
  const shown = error ? !!keep && !none : !loading && !blank;
  // The content keeps its place whatever the state above it, so that it is not built anew when an
  // error comes and goes.
  return (
    <>
      {state}
      {shown ? show(children) : null}
    </>
  );
}

// A list's table: `head` is its header row and the children its rows. In a card and flush with its
// edges by default; `frame="flush"` leaves out the card (the page has one), `frame="none"` both.
export function ListTable({
  id,
  head,
  frame = 'card',
  children,
}: {
  id?: string;
  head?: ComponentChildren;
  frame?: 'card' | 'flush' | 'none';
  children: ComponentChildren;
}) {
  const table = (
    <table class="table" id={id}>
      {head && <thead>{head}</thead>}
      <tbody>{children}</tbody>
    </table>
  );
  if (frame === 'none') return table;
  const flush = <div class="flush">{table}</div>;
  return frame === 'card' ? <Card>{flush}</Card> : flush;
}
