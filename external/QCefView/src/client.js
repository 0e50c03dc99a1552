// QCefClient: the page's side of QCefView. The main frame talks to the view
// through the web channel; sub-frames relay through the main frame, which
// stamps each call with the frame's id, so a sub-frame cannot pass for the
// main frame.
(function () {
  'use strict';
  if (window.QCefClient) return;
  var MAIN_FRAME = 1;
  var isMain = window === window.top;
  var transport = window.qt && window.qt.webChannelTransport;
  if (!isMain && window.qt) {
    try { delete window.qt; } catch (e) { window.qt = undefined; }
    transport = null;
  }

  var listeners = {};
  var pending = {};
  var nextQuery = 1;

  function dispatch(name, args) {
    (listeners[name] || []).slice().forEach(function (fn) {
      try { fn.apply(null, args); } catch (e) { console.error(e); }
    });
  }
  function settle(id, success, response, error) {
    var p = pending[id];
    if (!p) return;
    delete pending[id];
    if (success) p.resolve(response);
    else p.reject({ error: error, message: response });
  }
  // Whether a frame's document is of this page's own origin: reading it
  // throws for a frame of another origin.
  function sameOrigin(win) {
    try { return win.document !== undefined && win.location.origin === window.location.origin; }
    catch (e) { return false; }
  }
  // Every frame of this page's origin below `win`; the frames below one of
  // another origin are left out with it.
  function eachFrame(win, fn) {
    for (var i = 0; i < win.frames.length; ++i) {
      var w = win.frames[i];
      if (!sameOrigin(w)) continue;
      fn(w);
      eachFrame(w, fn);
    }
  }

  var send;
  if (isMain) {
    var native = null;
    var queue = [];
    var frames = [];
    var nextFrame = MAIN_FRAME + 1;
    var frameIdOf = function (win) {
      for (var i = 0; i < frames.length; ++i) if (frames[i].win === win) return frames[i].id;
      frames.push({ win: win, id: nextFrame });
      return nextFrame++;
    };
    var toNative = function (frameId, msg) {
      if (!native) { queue.push([frameId, msg]); return; }
      if (msg.kind === 'invoke') native.invoke(frameId, String(msg.method), msg.args);
      else if (msg.kind === 'query') native.query(frameId, msg.id, String(msg.request));
    };
    send = function (msg) { toNative(MAIN_FRAME, msg); };
    if (transport) {
      new QWebChannel(transport, function (channel) {
        native = channel.objects.qcefview;
        native.queryResponse.connect(function (frameId, id, success, response, error) {
          if (frameId === MAIN_FRAME) { settle(id, success, response, error); return; }
          frames.forEach(function (f) {
            if (f.id === frameId && sameOrigin(f.win))
              f.win.postMessage({ __qcefview: 'response', id: id, success: success, response: response, error: error }, '*');
          });
        });
        native.eventRaised.connect(function (name, args) {
          dispatch(name, args);
          eachFrame(window, function (w) { w.postMessage({ __qcefview: 'event', name: name, args: args }, '*'); });
        });
        var waiting = queue;
        queue = [];
        waiting.forEach(function (q) { toNative(q[0], q[1]); });
      });
    }
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (!e.source || e.source === window || !d || typeof d !== 'object' || d.__qcefview !== 'call') return;
      if (!d.msg || typeof d.msg !== 'object') return;
      toNative(frameIdOf(e.source), d.msg);
    });
  } else {
    send = function (msg) { window.top.postMessage({ __qcefview: 'call', msg: msg }, '*'); };
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (e.source !== window.top || !d || typeof d !== 'object') return;
      if (d.__qcefview === 'response') settle(d.id, d.success, d.response, d.error);
      else if (d.__qcefview === 'event') dispatch(d.name, d.args || []);
    });
  }

  var client = {
    // invoke(method, ...args): fire and forget.
    invoke: function (method) {
      send({ kind: 'invoke', method: String(method), args: Array.prototype.slice.call(arguments, 1) });
    },
    // query(request) → Promise of the response text; rejected with
    // {error, message} when the native side answers with a failure.
    query: function (request) {
      var id = nextQuery++;
      var text = typeof request === 'string' ? request : JSON.stringify(request);
      return new Promise(function (resolve, reject) {
        pending[id] = { resolve: resolve, reject: reject };
        send({ kind: 'query', id: id, request: text });
      });
    },
    addEventListener: function (name, fn) {
      if (typeof fn !== 'function') return;
      (listeners[name] = listeners[name] || []).push(fn);
    },
    removeEventListener: function (name, fn) {
      var list = listeners[name];
      if (!list) return;
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    }
  };
  Object.freeze(client);
  Object.defineProperty(window, 'QCefClient', { value: client, writable: false, configurable: false });
})();
