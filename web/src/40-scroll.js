// Scrolling of the answer stream. Streaming text never moves the column: the user drives the
// viewport while an answer grows, and only a new answer or the end of one brings it into view.

const STICKY_SCROLL_PX = 80;
let userIsFollowing = true;

function followDistance() {
  if (!streamEl) return 0;
  if (isReverseFlow()) return streamEl.scrollTop;
  return streamEl.scrollHeight - streamEl.scrollTop - streamEl.clientHeight;
}

function updateFollowState() {
  userIsFollowing = followDistance() <= STICKY_SCROLL_PX;
}

function jumpToFollowingEdge() {
  if (!streamEl) return;
  streamEl.scrollTo({ top: isReverseFlow() ? 0 : streamEl.scrollHeight, behavior: 'instant' });
}

function scrollStreamToActive() {
  if (userIsFollowing) jumpToFollowingEdge();
}

function scrollToBottom() {
  scrollStreamToActive();
}

function forceScrollToActive() {
  userIsFollowing = true;
  jumpToFollowingEdge();
}

function scrollAnswerToTop() {
  if (!streamEl) return;
  const answers = streamEl.querySelectorAll(':scope > .block:not(.transcript)');
  const reverse = isReverseFlow();
  const block = answers.length ? answers[reverse ? 0 : answers.length - 1] : null;
  if (block) {
    // Scroll only the column: scrollIntoView would also move the clipped HUD around it.
    const top = streamEl.scrollTop + block.getBoundingClientRect().top - streamEl.getBoundingClientRect().top;
    streamEl.scrollTo({ top, behavior: 'instant' });
    const info = { blockCount: answers.length, reverse };
    if (readPref('hud-scroll-log-layout')) {
      Object.assign(info, {
        scrollTop: streamEl.scrollTop, blockOffsetTop: block.offsetTop,
        blockHeight: block.offsetHeight, streamHeight: streamEl.clientHeight,
      });
    }
    pushLog('scroll', 'answer→top', info);
  }
  userIsFollowing = true;
}

registerStartup('scroll follow', () => {
  if (streamEl) streamEl.addEventListener('scroll', updateFollowState, { passive: true });
});
