// 青岚's web page with JavaScript: a read shows its rows in place, from the JSON answer of the
// same read (/parse.json), and 复制 puts a row's address on the clipboard. The page is whole
// without it: the form reads /?kw=…, and every address stands selectable in its row.
'use strict';

(function () {
  const form = document.getElementById('read');
  const input = document.getElementById('kw');
  const result = document.getElementById('result');
  document.documentElement.classList.add('js');

  // As the service writes site text (html_text.cpp): without the bidirectional embeddings,
  // overrides and isolates, which could turn the text after them around.
  const turning = /[\u202a-\u202e\u2066-\u2069]/g;

  function element(name, attributes, children) {
    const made = document.createElement(name);
    for (const [key, value] of Object.entries(attributes || {})) {
      made.setAttribute(key, value);
    }
    for (const child of children || []) {
      made.append(typeof child === 'string' ? child.replace(turning, '') : child);
    }
    return made;
  }

  function sizeText(bytes) {
    if (bytes < 1024) return bytes.toFixed(0) + ' B';
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
    if (bytes < 1024 * 1024 * 1024) return (bytes / 1024 / 1024).toFixed(1) + ' MB';
    return (bytes / 1024 / 1024 / 1024).toFixed(2) + ' GB';
  }

  function durationText(seconds) {
    const whole = Math.round(seconds);
    const two = (n) => String(n).padStart(2, '0');
    const minutes = Math.floor(whole / 60) % 60;
    return whole >= 3600 ? Math.floor(whole / 3600) + ':' + two(minutes) + ':' + two(whole % 60)
                         : Math.floor(whole / 60) + ':' + two(whole % 60);
  }

  // As the server names a row (web_page.cpp): its quality, container and size.
  function quality(label) {
    let what = label.includes('-') ? label.slice(0, label.lastIndexOf('-')) : label;
    if (/^p\d\d-/.test(what)) what = what.slice(4);
    return {audio: '仅音频', best: '最佳', video: '视频'}[what] || what;
  }

  function rowSize(row) {
    if (typeof row.size === 'number') return (row.size_is_estimate ? '约 ' : '') + sizeText(row.size);
    return row.relay_kind === 'remux' || row.relay_kind === 'merge' ? '边下边转' : '大小未知';
  }

  function rowItem(row) {
    const name = row.relayed ? row.url.slice(row.url.lastIndexOf('/') + 1) : '';
    const item = element('li', {class: 'row'}, [
      element('div', {class: 'what'}, [
        element('b', {}, [quality(row.label || '')]),
        element('span', {}, [(row.ext || '').toUpperCase()]),
        element('span', {class: 'size'}, [rowSize(row)]),
      ]),
    ]);
    if (Number.isInteger(row.part)) {
      const part = element('div', {class: 'part'}, ['第 ' + row.part + ' 段 ',
        element('bdi', {}, [row.part_title || ''])]);
      if (row.part_page) {
        part.append(' ', element('a', {class: 'part-link', href: '/?kw=' + encodeURIComponent(row.part_page)},
                                 ['这一段的所有清晰度']));
      }
      item.append(part);
    }
    item.append(
      element('div', {class: 'acts'}, [
        element('a', {class: 'dl', href: row.url, download: name}, ['下载']),
        element('button', {type: 'button', class: 'copy', 'data-url': row.url}, ['复制']),
      ]),
      element('input', {class: 'url', type: 'text', readonly: '', 'aria-label': '地址', value: row.url}));
    return item;
  }

  function show(answer, read) {
    const parts = [];
    if (read) {
      parts.push(element('p', {class: 'read'}, ['读取的地址：', element('bdi', {class: 'addr'}, [read])]));
    }
    if (answer.outcome !== 'ok') {
      parts.push(element('p', {class: 'notice', role: 'alert'}, [answer.notice || '读取失败，请稍后再试。']));
      result.replaceChildren(...parts);
      return;
    }
    const video = element('div', {class: 'video'});
    if (answer.thumbnail) video.append(element('img', {class: 'thumb', src: answer.thumbnail, alt: ''}));
    const about = element('div', {class: 'about'}, [element('h2', {}, [element('bdi', {}, [answer.title || ''])])]);
    if (typeof answer.duration === 'number') {
      about.append(element('p', {class: 'duration'}, ['时长 ' + durationText(answer.duration)]));
    }
    video.append(about);
    parts.push(video, element('ol', {class: 'rows'}, (answer.addresses || []).map(rowItem)));
    result.replaceChildren(...parts);
  }

  async function read(text) {
    const started = performance.now();
    result.setAttribute('aria-busy', 'true');
    let answer;
    try {
      const reply = await fetch('/parse.json?kw=' + encodeURIComponent(text), {credentials: 'same-origin'});
      answer = await reply.json();
    } catch (error) {
      answer = {outcome: 'unreachable', notice: '连不上服务，请检查网络后再试。'};
    }
    show(answer, answer.address || '');
    result.removeAttribute('aria-busy');
    // How long the read took, from 读取 to the rows in the page: the bench reads it.
    document.body.dataset.readMs = String(performance.now() - started);
    document.body.dataset.reads = String(Number(document.body.dataset.reads || 0) + 1);
    if (answer.outcome === 'ok') showQr(text);
  }

  // The QR code of the result page, once the rows are there: the service's own SVG markup
  // (web_page.cpp), read by the HTML parser as the page's own is.
  async function showQr(text) {
    try {
      const reply = await fetch('/web/qr?kw=' + encodeURIComponent(text), {credentials: 'same-origin'});
      const made = (await reply.json()).qr;
      const parsed = new DOMParser().parseFromString(made || '', 'text/html').body.firstElementChild;
      const video = result.querySelector('.video');
      if (parsed && video) video.append(document.importNode(parsed, true));
    } catch (error) {
      // The rows stand without it.
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value;
    // The page's address says what it shows, once it shows it.
    read(text).then(() => history.pushState(null, '', '/?kw=' + encodeURIComponent(text)));
  });

  window.addEventListener('popstate', () => {
    const kw = new URLSearchParams(location.search).get('kw');
    if (kw !== null) {
      input.value = kw;
      read(kw);
    }
  });

  async function copy(button) {
    const address = button.dataset.url;
    try {
      await navigator.clipboard.writeText(address);
    } catch (error) {
      const field = button.closest('.row').querySelector('.url');
      field.select();
      document.execCommand('copy');
    }
    button.classList.add('done');
    button.textContent = '已复制';
    setTimeout(() => { button.classList.remove('done'); button.textContent = '复制'; }, 1500);
  }

  result.addEventListener('click', (event) => {
    const button = event.target.closest('button.copy');
    if (button) copy(button);
  });
  result.addEventListener('focusin', (event) => {
    if (event.target.classList.contains('url')) event.target.select();
  });
}());
