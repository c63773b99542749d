// The wiki's links, for the views that make page addresses. A page's
// Markdown is rendered by the one Markdown path of the app (lib/markdown.ts).
export { pageHash, wikiTarget } from '../../lib/wikilinks';
