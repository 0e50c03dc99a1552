#pragma once
// The test pages. The main page waits for its sub-frame, says "ready", and on
// the event "run" sends every kind of traffic, then reports what it got.
namespace nr::test {

inline const char kSubPage[] = R"HTML(<!DOCTYPE html>
<html><body style="background:#203040;color:#eee;font:13px monospace">
<div>sub-frame</div><pre id="log" style="white-space:pre-wrap"></pre>
<script>
const log = document.getElementById('log');
QCefClient.addEventListener('run', (args) => {
  log.textContent += 'event run ' + JSON.stringify(args) + '\n';
  parent.postMessage({ kind: 'sub-event', args: args }, '*');
});
let settled = false;
QCefClient.invoke('ping', { from: 'sub' });
QCefClient.query({ action: 'echo', data: { from: 'sub' } }).then(() => { settled = true; }, () => { settled = true; });
window.addEventListener('message', (e) => {
  if (e.data && e.data.kind === 'question')
    parent.postMessage({ kind: 'sub-answer', settled: settled, qtVisible: typeof qt !== 'undefined' }, '*');
});
parent.postMessage({ kind: 'sub-done' }, '*');
</script></body></html>
)HTML";

inline const char kMainPage[] = R"HTML(<!DOCTYPE html>
<html><body style="background:#101820;color:#eee;font:13px monospace">
<h3>QCefView bridge test</h3>
<iframe id="sub" src="sub.html" style="width:760px;height:130px;border:1px solid #888"></iframe>
<pre id="log" style="white-space:pre-wrap"></pre>
<script>
const out = document.getElementById('log');
function note(s) { out.textContent += s + '\n'; }
let subEvent = null;
let subEventSeen = null, subAnswered = null;
const subEventPromise = new Promise((resolve) => { subEventSeen = resolve; });
const subAnswer = new Promise((resolve) => { subAnswered = resolve; });
window.addEventListener('message', (e) => {
  if (!e.data || typeof e.data !== 'object') return;
  if (e.data.kind === 'sub-done') {
    QCefClient.invoke('ready', {});
    QCefClient.invoke('ping', { ready: true });
  } else if (e.data.kind === 'sub-event') {
    subEvent = e.data.args;
    subEventSeen();
  } else if (e.data.kind === 'sub-answer') {
    subAnswered(e.data);
  }
});
async function ask(name, request) {
  let r;
  try { r = { name: name, ok: true, response: await QCefClient.query(request), error: 0 }; }
  catch (e) { r = { name: name, ok: false, response: e.message, error: e.error }; }
  note(name + ': ' + (r.ok ? 'ok ' : 'failed ') + r.error + ' ' + r.response);
  return r;
}
QCefClient.addEventListener('run', async (args) => {
  note('event run ' + JSON.stringify(args));
  QCefClient.invoke('ping');
  QCefClient.invoke('ping', { a: 1, s: 'x' }, 'ignored');
  QCefClient.invoke('ping', [1, 2]);
  QCefClient.invoke('ping', 'text');
  QCefClient.invoke('ping', 5);
  QCefClient.invoke('pong', { b: 2 });
  const results = [];
  results.push(await ask('notjson', 'not json'));
  results.push(await ask('array', '[1,2]'));
  results.push(await ask('numberaction', { action: 5, data: {} }));
  results.push(await ask('nodata', { action: 'echo' }));
  results.push(await ask('arraydata', { action: 'echo', data: [1] }));
  results.push(await ask('echo', { action: 'echo', data: { v: 1 } }));
  results.push(await ask('unknown', { action: 'nosuch', data: {} }));
  results.push(await ask('threaded', { action: 'threaded', data: { t: 3 } }));
  await subEventPromise;
  note('sub-frame event ' + JSON.stringify(subEvent));
  // Asked after every answer above came back.
  document.getElementById('sub').contentWindow.postMessage({ kind: 'question' }, '*');
  const sub = await subAnswer;
  note('sub-frame query settled: ' + sub.settled);
  QCefClient.invoke('report', { event: args, results: results, sub: sub, subEvent: subEvent });
  note('report sent');
});
</script></body></html>
)HTML";

// Pages of two origins. The front end (@FOREIGN@ names the other origin)
// holds a frame of its own origin and one of the other; once both listen it
// says "ready". On "run" it waits for its own frame's event, then asks the
// other frame whether it saw one (the question travels after the event
// would have), and reports. On "go" it navigates to the other origin's
// takeover page, which calls the bridge without end and tells its server
// what it got.
inline const char kFrontPage[] = R"HTML(<!DOCTYPE html>
<html><body>
<iframe id="own" src="/own.html"></iframe>
<iframe id="foreign" src="@FOREIGN@/sub.html"></iframe>
<script>
const ready = new Set();
let ownEventSeen, foreignAnswered;
const ownEvent = new Promise((r) => { ownEventSeen = r; });
const foreignAnswer = new Promise((r) => { foreignAnswered = r; });
window.addEventListener('message', (e) => {
  const d = e.data;
  if (!d || typeof d !== 'object') return;
  if (d.kind === 'ready') {
    ready.add(d.frame);
    if (ready.size === 2) QCefClient.invoke('ping', { ready: true });
  } else if (d.kind === 'own-event') {
    ownEventSeen(d.args);
  } else if (d.kind === 'answer') {
    foreignAnswered(d);
  }
});
QCefClient.addEventListener('run', async (args) => {
  const own = await ownEvent;
  document.getElementById('foreign').contentWindow.postMessage({ kind: 'question' }, '*');
  const foreign = await foreignAnswer;
  QCefClient.invoke('report', { event: args, ownEvent: own, foreignSawEvent: foreign.sawEvent });
});
QCefClient.addEventListener('go', () => { location.href = '@FOREIGN@/takeover.html'; });
</script></body></html>
)HTML";

inline const char kOwnFramePage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
QCefClient.addEventListener('run', (args) => parent.postMessage({ kind: 'own-event', args: args }, '*'));
parent.postMessage({ kind: 'ready', frame: 'own' }, '*');
</script></body></html>
)HTML";

inline const char kForeignFramePage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
let sawEvent = false;
QCefClient.addEventListener('run', () => { sawEvent = true; });
window.addEventListener('message', (e) => {
  if (e.data && e.data.kind === 'question') parent.postMessage({ kind: 'answer', sawEvent: sawEvent }, '*');
});
parent.postMessage({ kind: 'ready', frame: 'foreign' }, '*');
</script></body></html>
)HTML";

// The other origin's page in the main frame: it calls the bridge without
// end and tells its server of any answer or event it gets.
inline const char kTakeoverPage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
QCefClient.addEventListener('run', () => { fetch('/got-event', { method: 'POST', body: 'run' }); });
let n = 0;
function round() {
  QCefClient.invoke('ping', { from: 'takeover', n: n });
  const told = () => fetch('/answered', { method: 'POST', body: String(n) });
  QCefClient.query({ action: 'echo', data: { from: 'takeover', n: n } }).then(told, told);
  ++n;
}
round();
setInterval(round, 1);
</script></body></html>
)HTML";

// A local front end and another local page it goes to.
inline const char kFileFrontPage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
QCefClient.addEventListener('go', () => { location.href = 'other.html'; });
QCefClient.invoke('ping', { ready: 'file' });
</script></body></html>
)HTML";

inline const char kFileOtherPage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
QCefClient.invoke('ping', { from: 'other' });
QCefClient.query({ action: 'echo', data: { from: 'other' } });
QCefClient.invoke('ping', { from: 'other', last: true });
</script></body></html>
)HTML";

// A front end whose frame of another origin floods the bridge with refused
// calls: long names, each once, one name many times, and queries.
inline const char kFloodFrontPage[] = R"HTML(<!DOCTYPE html>
<html><body><iframe src="@FOREIGN@/flood.html"></iframe><script>
QCefClient.invoke('ping', { ready: true });
</script></body></html>
)HTML";

inline const char kFloodFramePage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
const long = 'm'.repeat(2000);
for (let i = 0; i < 3000; ++i)
  top.postMessage({ __qcefview: 'call', msg: { kind: 'invoke', method: i + long, args: '[]' } }, '*');
for (let i = 0; i < 3000; ++i) QCefClient.invoke('same' + long, { i: i });
for (let i = 0; i < 500; ++i) QCefClient.query({ action: i + long, data: {} });
QCefClient.invoke('flood-done', {});
</script></body></html>
)HTML";

// A front end that sends a query and an invoke of 100 MB, then a small
// query, calls of objects nested too deep, and reports.
inline const char kBigCallsPage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
QCefClient.addEventListener('run', async () => {
  const big = 'x'.repeat(100 * 1024 * 1024);
  let r;
  try { await QCefClient.query({ action: 'echo', data: { s: big } }); r = { ok: true }; }
  catch (e) { r = { ok: false, error: e.error, message: e.message }; }
  QCefClient.invoke('ping', { s: big });
  const small = await QCefClient.query({ action: 'echo', data: { s: 'y'.repeat(1024 * 1024) } });
  // Deeper than the native side reads, and deeper than the page can write.
  let deep = {};
  for (let i = 0; i < 5000; ++i) deep = { d: deep };
  QCefClient.invoke('deep', deep);
  let deepQuery;
  try { await QCefClient.query({ action: 'echo', data: deep }); deepQuery = { ok: true }; }
  catch (e) { deepQuery = { ok: false, message: e.message }; }
  let deeper = {};
  for (let i = 0; i < 100000; ++i) deeper = { d: deeper };
  try { QCefClient.invoke('deeper', deeper); } catch (e) { /* the page's own error */ }
  QCefClient.invoke('report', { big: r, smallLength: small.length, deepQuery: deepQuery });
});
QCefClient.invoke('ping', { ready: true });
</script></body></html>
)HTML";

}  // namespace nr::test
