// The service's HTTP API, from the same origin the app is served from.

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new Error('the kerno service cannot be reached');
  }
  if (!res.ok) {
    let body = null;
    try {
      body = await res.json();
    } catch {
      // Most refusals carry no body.
    }
    const e = new Error(body?.error || `the service answered ${res.status}`);
    e.body = body;
    throw e;
  }
  return res.json();
}

export const api = {
  images: () => call('GET', '/images').then((r) => r.files),
  include: (paths) => call('POST', '/include', { paths }).then((r) => r.files),
  compress: (ids, option) => call('POST', '/compress', { ids, option }),
  restore: (ids) => call('POST', '/restore', { ids }),
  cancel: (ids) => call('POST', '/cancel', { ids }),
  remove: (ids) => call('POST', '/remove', { ids }),
  // {folders, path}: `path` is the folder listed, "~" expanded.
  folder: (path) => call('GET', '/folders?path=' + encodeURIComponent(path)),
  folders: (path) => api.folder(path).then((r) => r.folders),
  makeFolder: (path) => call('POST', '/folders', { path }),
};

// Where an image's forms are fetched from; `version` busts the browser's cache after a change.
export function imageURL(id, type, version) {
  const url = `/image/${encodeURIComponent(id)}/${type}`;
  return version == null ? url : `${url}?v=${encodeURIComponent(version)}`;
}
