// The page's one notice banner: every warning of the page shows here, raised with a reason so that
// the recovery of a condition hides exactly its own banner and never another.

// The page of the web app the button opens when the caller gives neither an action nor an address.
const BANNER_DEFAULT_PAGE = '/support';

let currentBannerReason = null;

function bannerReason() {
  return currentBannerReason;
}

// Only https addresses leave the page from a banner: the address may come from the back end or the
// engine, and another scheme (file:, a custom URL handler) must never be handed to the desktop.
function isHttpsUrl(url) {
  try {
    return new URL(String(url)).protocol === 'https:';
  } catch (_) {
    return false;
  }
}

function openBannerUrl(url) {
  if (!isHttpsUrl(url)) {
    pushLog('warn', 'banner address refused (not https)', String(url).slice(0, 120));
    return;
  }
  if (typeof globalThis.openExternal === 'function') {
    callFeature('openExternal', url);
    return;
  }
  try {
    window.open(url, '_blank', 'noopener');
  } catch (_) {
    // nothing else can open it
  }
}

function openBannerDefaultPage() {
  const url = callFeature('appPageUrl', BANNER_DEFAULT_PAGE);
  if (url) openBannerUrl(url);
  else pushLog('warn', 'banner: no page to open');
}

function showBillingBanner({ text = '', cta, url, severity, reason, onClick } = {}) {
  const bar = byId('billingBanner');
  if (!bar) return;
  currentBannerReason = reason ?? null;
  const textEl = byId('billingText');
  if (textEl) textEl.textContent = fieldText(text);
  const btn = byId('billingCta');
  if (btn) {
    btn.textContent = cta ? fieldText(cta) : 'Open';
    btn.onclick = typeof onClick === 'function' ? () => onClick()
      : url !== undefined && url !== null && url !== '' ? () => openBannerUrl(url) : () => openBannerDefaultPage();
  }
  bar.dataset.severity = severity === 'err' ? 'err' : 'warn';
  bar.hidden = false;
}

function hideBillingBanner() {
  const bar = byId('billingBanner');
  if (bar) bar.hidden = true;
  currentBannerReason = null;
}

function hideBillingBannerIfReason(reason) {
  if (currentBannerReason !== null && currentBannerReason === reason) hideBillingBanner();
}

registerStartup('notice banner', () => {
  const close = byId('billingClose');
  if (close) close.addEventListener('click', () => hideBillingBanner());
});
