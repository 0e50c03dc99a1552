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
QCefClient.invoke('ping', { from: 'sub' });
QCefClient.query({ action: 'echo', data: { from: 'sub' } }).then(
  (r) => ({ ok: true, response: r, error: 0 }),
  (e) => ({ ok: false, response: e.message, error: e.error })
).then((r) => {
  log.textContent += 'query ' + JSON.stringify(r) + '\n';
  parent.postMessage({ kind: 'sub-done', qtVisible: typeof qt !== 'undefined', query: r }, '*');
});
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
let sub = null;
let subEvent = null;
let subEventSeen = null;
const subEventPromise = new Promise((resolve) => { subEventSeen = resolve; });
window.addEventListener('message', (e) => {
  if (!e.data || typeof e.data !== 'object') return;
  if (e.data.kind === 'sub-done') {
    sub = e.data;
    note('sub-frame query: ' + JSON.stringify(sub.query));
    QCefClient.invoke('ready', {});
    QCefClient.invoke('ping', { ready: true });
  } else if (e.data.kind === 'sub-event') {
    subEvent = e.data.args;
    subEventSeen();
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
// takeover page, which tries the bridge and tells its server what it got.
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

inline const char kTakeoverPage[] = R"HTML(<!DOCTYPE html>
<html><body><script>
QCefClient.addEventListener('run', () => { fetch('/got-event', { method: 'POST', body: 'run' }); });
QCefClient.invoke('ping', { from: 'takeover' });
QCefClient.query({ action: 'echo', data: { from: 'takeover' } }).then(
  (r) => ({ ok: true, response: r }),
  (e) => ({ ok: false, response: e.message, error: e.error })
).then((r) => fetch('/result', { method: 'POST', body: JSON.stringify(r) }));
</script></body></html>
)HTML";

}  // namespace nr::test
