// Hostile text for the injection tables: markup-looking strings that must reach every page as the
// text they are, creating no element, setting no attribute and running nothing.
export const PAYLOADS = [
  '<img src=x onerror=window.__pwned=1>',
  '"><svg onload=window.__pwned=1>',
  "'><script>window.__pwned=1</script>",
  '<iframe src="javascript:window.__pwned=1"></iframe>',
  '</code></pre><img src=x onerror=window.__pwned=1>',
  '&lt;img src=x onerror=window.__pwned=1&gt;',
  '" onmouseover="window.__pwned=1" x="',
  '<style>*{display:none}</style>',
];
