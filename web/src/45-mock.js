// A scripted engine for running the HUD without one; started and stopped from the developer
// console only.

let mockTimer = null;

const MOCK_TURNS = [
  {
    question: 'How would you design a rate limiter for a public API?',
    answer: '### 🌐 Industry Standard\n' +
      '- **Token bucket per key** — refill at the allowed rate, spend one token per request.\n' +
      '- **Store counters in Redis** with a short expiry so every node sees the same budget.\n' +
      '- **Return 429 with Retry-After** so well-behaved clients back off on their own.\n\n' +
      '### 💡 Coach\n' +
      '- **"I would start with a token bucket and measure before adding anything smarter."**\n',
    latencyMs: 1820,
  },
  {
    question: 'What is the time complexity of building a heap?',
    answer: '### 🌐 Industry Standard\n' +
      '- **Bottom-up heapify is $O(n)$** — most nodes sit near the leaves and sift down only a little.\n' +
      '- **Inserting one by one costs $O(n \\log n)$** because each insert may climb the whole height.\n' +
      '- **Pick heapify for a batch**, inserts for a stream that arrives over time.\n\n' +
      '### 💡 Coach\n' +
      '- **"Building from an array is linear; the log factor only appears with repeated inserts."**\n',
    latencyMs: 2140,
  },
];

function mockSteps() {
  const steps = [];
  for (const t of MOCK_TURNS) {
    steps.push({ msg: { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: t.question }] }, after: 900 });
    steps.push({ msg: { type: 'ai_start', prompt: t.question }, after: 220 });
    steps.push({ tokens: t.answer });
    steps.push({ msg: { type: 'ai_done', latencyMs: t.latencyMs }, after: 1600 });
  }
  return steps;
}

function mockFeed(msg) {
  callFeature('handleMessage', JSON.stringify(msg));
}

function mockRun(steps, i) {
  if (!shared.mockActive) return;
  const step = steps[i % steps.length];
  if (step.tokens !== undefined) {
    const pieces = step.tokens.match(/[\s\S]{1,8}/g) || [];
    mockPieces(steps, i, pieces, 0);
    return;
  }
  mockFeed(step.msg);
  mockTimer = setTimeout(() => mockRun(steps, i + 1), step.after);
}

function mockPieces(steps, i, pieces, k) {
  if (!shared.mockActive) return;
  if (k >= pieces.length) {
    mockRun(steps, i + 1);
    return;
  }
  mockFeed({ type: 'ai_delta', text: pieces[k] });
  mockTimer = setTimeout(() => mockPieces(steps, i, pieces, k + 1), 30 + Math.random() * 40);
}

function startMock() {
  shared.mockActive = true;
  callFeature('setStatus', 'mock', 'Mock stream');
  callFeature('forgetEngineSocket');
  clearStream();
  clearTimeout(mockTimer);
  mockRun(mockSteps(), 0);
}

function stopMock() {
  shared.mockActive = false;
  clearTimeout(mockTimer);
  mockTimer = null;
  callFeature('setStatus', 'disconnected', 'Disconnected');
  callFeature('connect');
}
