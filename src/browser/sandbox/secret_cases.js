'use strict';
// Secrets for the suites of both redactor copies: each with characters that
// the JSON and URL forms write differently, and the check that no piece of
// any of their forms shows in a text.

const kSecrets = [
  '<T&K> "q" \\b+ack',
  'ctl\x01 caf\u00e9\u2028&<x>',
  'sp ace/qu?ery#frag=1',
];

const kPiece = 5;

// The first piece of kPiece bytes of any form that `text` still shows, or ''.
function pieceShown(text, forms) {
  const shown = Buffer.from(String(text), 'utf8');
  for (const form of forms) {
    const bytes = Buffer.from(form, 'utf8');
    for (let i = 0; i + kPiece <= bytes.length; i++) {
      const piece = bytes.subarray(i, i + kPiece);
      if (shown.includes(piece)) return piece.toString('utf8');
    }
  }
  return '';
}

// Padding that makes a cut at `limit` bytes fall inside `form` when the
// form follows `prefix` and the padding.
function padToCut(prefix, form, limit) {
  const half = Math.max(1, Math.floor(Buffer.byteLength(form, 'utf8') / 2));
  return 'x'.repeat(limit - Buffer.byteLength(prefix, 'utf8') - half);
}

module.exports = { kSecrets, pieceShown, padToCut };
