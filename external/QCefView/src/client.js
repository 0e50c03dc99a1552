// QCefClient: the page's side of QCefView, in two parts that the view runs
// with (world, maxText) appended:
// - 'page', in the page's own script world of every frame: the object
//   window.QCefClient. Its calls are posted to the main frame's window.
// - 'isolated', in a script world of its own in the main frame only, which
//   the page's scripts cannot reach: the one holder of the web channel. It
//   takes the calls posted to the main frame's window and passes each on
//   with the address of the document that sent it, as the browser tells it
//   (the main frame's own location, or the posting frame's origin), so no
//   page can speak for another. It hands answers back only to the document
//   that asked, and events only to a document of the front end's origin.
(function (world, maxText) {
  'use strict';
  var MAIN_FRAME = 1;
  var isMain = window === window.top;
  var CALL = 'call', RESPONSE = 'response', EVENT = 'event';

  function page() {
    if (window.QCefClient) return;
    var listeners = {};
    var pending = {};
    var nextQuery = 1;
    // The main frame's window: where calls go and the only sender of
    // answers and events.
    var main = isMain ? window : window.top;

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
    function send(msg) { main.postMessage({ __qcefview: CALL, msg: msg }, '*'); }
    // A call too large to pass goes as its size only (the main frame's part
    // measures again what it gets).
    function tooLarge(msg, size) {
      if (size <= maxText) return false;
      send({ kind: msg.kind, id: msg.id, method: String(msg.method || '').slice(0, 256), oversized: size });
      return true;
    }

    window.addEventListener('message', function (e) {
      var d = e.data;
      if (e.source !== main || !d || typeof d !== 'object') return;
      if (d.__qcefview === RESPONSE) settle(d.id, d.success, d.response, d.error);
      else if (d.__qcefview === EVENT) dispatch(d.name, Array.isArray(d.args) ? d.args : []);
    });

    var client = {
      // invoke(method, ...args): fire and forget. The arguments travel as
      // JSON.
      invoke: function (method) {
        var args = JSON.stringify(Array.prototype.slice.call(arguments, 1));
        var msg = { kind: 'invoke', method: String(method), args: args === undefined ? '[]' : args };
        if (!tooLarge(msg, msg.method.length + msg.args.length)) send(msg);
      },
      // query(request) → Promise of the response text; rejected with
      // {error, message} when the native side answers with a failure, or
      // when the request is too large for the channel.
      query: function (request) {
        var id = nextQuery++;
        var text = typeof request === 'string' ? request : JSON.stringify(request);
        return new Promise(function (resolve, reject) {
          pending[id] = { resolve: resolve, reject: reject };
          var msg = { kind: 'query', id: id, request: String(text) };
          if (!tooLarge(msg, msg.request.length)) send(msg);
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
  }

  function isolated() {
    if (!isMain || !window.qt || !window.qt.webChannelTransport) return;
    var transport = window.qt.webChannelTransport;
    // This document's own name: answers carry it, so an answer reaches only
    // the document that asked.
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    var documentId = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
    var native = null;
    var frontEndKey = null;  // this document's origin as the view names it
    var queue = [];
    var MAX_QUEUE = 10000;
    var frames = [];
    var nextFrame = MAIN_FRAME + 1;

    function frameIdOf(win) {
      for (var i = 0; i < frames.length; ++i) if (frames[i].win === win) return frames[i].id;
      frames = frames.filter(function (f) { return !f.win.closed; });
      frames.push({ win: win, id: nextFrame });
      return nextFrame++;
    }
    function toPage(data) { window.postMessage(data, '*'); }
    // Frames of this document's origin below `win`; those below a frame of
    // another origin are left out with it.
    function sameOrigin(win) {
      try { return win.document !== undefined && win.location.origin === window.location.origin; }
      catch (e) { return false; }
    }
    function eachFrame(win, fn) {
      for (var i = 0; i < win.frames.length; ++i) {
        var w = win.frames[i];
        if (!sameOrigin(w)) continue;
        fn(w);
        eachFrame(w, fn);
      }
    }
    function forward(frameId, url, msg) {
      if (!native) {
        if (queue.length < MAX_QUEUE) queue.push([frameId, url, msg]);
        return;
      }
      var oversized = typeof msg.oversized === 'number' ? msg.oversized : 0;
      if (msg.kind === 'invoke') {
        var method = String(msg.method);
        var args = typeof msg.args === 'string' ? msg.args : '[]';
        var size = Math.max(oversized, method.length + args.length);
        if (size > maxText) native.refuse(frameId, url, documentId, 'invoke', method.slice(0, 256), 0, size);
        else native.invoke(frameId, url, documentId, method, args);
      } else if (msg.kind === 'query' && typeof msg.id === 'number') {
        var request = String(msg.request);
        var length = Math.max(oversized, request.length);
        if (length > maxText) native.refuse(frameId, url, documentId, 'query', '', msg.id, length);
        else native.query(frameId, url, documentId, msg.id, request);
      }
    }

    window.addEventListener('message', function (e) {
      var d = e.data;
      if (!e.source || !d || typeof d !== 'object' || d.__qcefview !== CALL || !d.msg || typeof d.msg !== 'object')
        return;
      if (e.source === window) forward(MAIN_FRAME, window.location.href, d.msg);
      else forward(frameIdOf(e.source), String(e.origin), d.msg);
    });

    new QWebChannel(transport, function (channel) {
      native = channel.objects.qcefview;
      native.hello(window.location.href, function (key) { frontEndKey = key || null; });
      native.queryResponse.connect(function (frameId, forDocument, id, success, response, error) {
        if (frameId !== MAIN_FRAME || forDocument !== documentId) return;
        toPage({ __qcefview: RESPONSE, id: id, success: success, response: response, error: error });
      });
      native.eventRaised.connect(function (name, args, forFrontEnd) {
        if (!frontEndKey || forFrontEnd !== frontEndKey) return;
        var data = { __qcefview: EVENT, name: name, args: args };
        toPage(data);
        var target = window.location.origin && window.location.origin !== 'null' &&
            window.location.protocol !== 'file:' ? window.location.origin : '*';
        eachFrame(window, function (w) { w.postMessage(data, target); });
      });
      var waiting = queue;
      queue = [];
      waiting.forEach(function (q) { forward(q[0], q[1], q[2]); });
    });
  }

  if (world === 'isolated') isolated();
  else page();
})
