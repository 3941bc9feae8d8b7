// Bucket versioning for the s3rver test server, which keeps only the newest copy of a key.
//
// s3rver's own store goes on holding the current object of every key, so its plain requests stay
// as they were. Beside it, in "._S3rver_versions" inside the bucket's folder, each key that was
// written or deleted while versioning was on has a history (newest first) and a copy of every
// version: a PUT, copy or multipart upload adds a version with its own VersionId and
// LastModified, a DELETE adds a delete marker. On top come the requests that read history:
// GET/PUT ?versioning, GET ?versions (ListObjectVersions) and GET/HEAD/DELETE ?versionId=.
'use strict';

const crypto = require('crypto');
const fs = require('fs-extra');
const path = require('path');
const xmlParser = require('fast-xml-parser');

const authentication = require('s3rver/lib/middleware/authentication');
const { DUMMY_ACCOUNT } = require('s3rver/lib/models/account');
const S3Error = require('s3rver/lib/models/error');
const { capitalizeHeader } = require('s3rver/lib/utils');

const HISTORY_DIR = '._S3rver_versions';
const XMLNS = 'http://s3.amazonaws.com/doc/2006-03-01/';

class History {
  constructor(store) {
    this.store = store;
    this.deleteCurrent = store.deleteObject.bind(store);
    this.loaded = new Map(); // bucket -> Map(key -> [version, ...] newest first)
    this.lastTime = 0;
  }

  root(bucket) {
    return path.join(this.store.getBucketPath(bucket), HISTORY_DIR);
  }

  // Keys may be longer than a file name may be.
  keyDir(bucket, key) {
    return path.join(this.root(bucket), crypto.createHash('sha256').update(key).digest('hex'));
  }

  async status(bucket) {
    try {
      return (await fs.readFile(path.join(this.root(bucket), 'status'), 'utf8')).trim();
    } catch (err) {
      if (err.code === 'ENOENT') return '';
      throw err;
    }
  }

  async setStatus(bucket, status) {
    await fs.mkdirp(this.root(bucket));
    await fs.writeFile(path.join(this.root(bucket), 'status'), status);
  }

  // Loaded once per bucket and kept in step with every write; one load even for requests that race.
  keys(bucket) {
    if (!this.loaded.has(bucket)) this.loaded.set(bucket, this.load(bucket));
    return this.loaded.get(bucket);
  }

  async load(bucket) {
    const all = new Map();
    const names = await fs.readdir(this.root(bucket)).catch(() => []);
    for (const name of names) {
      const index = path.join(this.root(bucket), name, 'index.json');
      if (!(await fs.pathExists(index))) continue;
      const { key, versions } = JSON.parse(await fs.readFile(index, 'utf8'));
      all.set(key, versions);
    }
    return all;
  }

  async versions(bucket, key) {
    return (await this.keys(bucket)).get(key) || [];
  }

  async save(bucket, key, versions) {
    const all = await this.keys(bucket);
    const dir = this.keyDir(bucket, key);
    await fs.mkdirp(dir);
    if (versions.length) all.set(key, versions);
    else all.delete(key);
    await fs.writeFile(path.join(dir, 'index.json'), JSON.stringify({ key, versions }));
  }

  // Strictly increasing, so that "newest first" and a moment between two writes are well defined.
  now() {
    this.lastTime = Math.max(Date.now(), this.lastTime + 1);
    return this.lastTime;
  }

  newId(status) {
    return status === 'Enabled' ? crypto.randomBytes(16).toString('hex') : 'null';
  }

  // An object stored before versioning was switched on becomes the "null" version when it is
  // first overwritten or deleted, as in S3.
  async keepUnversioned(bucket, key) {
    if ((await this.versions(bucket, key)).length) return;
    if (!(await this.store.existsObject(bucket, key))) return;
    const stat = await fs.stat(this.store.getResourcePath(bucket, key, 'object'));
    await this.add(bucket, key, 'null', stat.mtimeMs, false);
  }

  // Records the current object (or, for a delete marker, its absence) as the newest version.
  async add(bucket, key, id, time, deleteMarker) {
    const dir = this.keyDir(bucket, key);
    await fs.mkdirp(dir);
    const version = { id, lastModified: time, deleteMarker };
    if (!deleteMarker) {
      const current = this.store.getResourcePath(bucket, key, 'object');
      version.metadata = await this.store.getMetadata(bucket, key);
      await fs.copyFile(current, path.join(dir, `${id}.object`));
      const seconds = time / 1000;
      await fs.utimes(current, seconds, seconds);
    }
    const versions = (await this.versions(bucket, key)).filter(v => v.id !== id);
    await this.save(bucket, key, [version, ...versions]);
    return version;
  }

  async find(bucket, key, id) {
    const version = (await this.versions(bucket, key)).find(v => v.id === id);
    if (!version) {
      throw new S3Error('NoSuchVersion', 'The specified version does not exist.', { Key: key, VersionId: id });
    }
    return version;
  }

  contentPath(bucket, key, id) {
    return path.join(this.keyDir(bucket, key), `${id}.object`);
  }

  // Removes one version for good; when it was the newest, the one below becomes the current object.
  async remove(bucket, key, id) {
    const versions = await this.versions(bucket, key);
    const at = versions.findIndex(v => v.id === id);
    if (at === -1) return null;
    const [gone] = versions.splice(at, 1);
    await fs.remove(this.contentPath(bucket, key, id));
    await this.save(bucket, key, versions);
    if (at === 0) {
      const next = versions[0];
      if (!next || next.deleteMarker) {
        await this.deleteCurrent(bucket, key);
      } else {
        const current = this.store.getResourcePath(bucket, key, 'object');
        await fs.mkdirp(path.dirname(current));
        await fs.copyFile(this.contentPath(bucket, key, next.id), current);
        await this.store.putMetadata(bucket, key, next.metadata, JSON.parse(next.metadata.etag));
        await fs.utimes(current, next.lastModified / 1000, next.lastModified / 1000);
      }
    }
    return gone;
  }
}

// Every write through s3rver's store keeps history while the bucket's versioning is on.
function recordWrites(store, history) {
  const putObject = store.putObject.bind(store);
  const copyObject = store.copyObject.bind(store);
  const deleteObject = store.deleteObject.bind(store);

  const written = async (bucket, key, write) => {
    const status = await history.status(bucket);
    if (status) await history.keepUnversioned(bucket, key);
    const result = await write();
    if (status) await history.add(bucket, key, history.newId(status), history.now(), false);
    return result;
  };
  store.putObject = object => written(object.bucket, object.key, () => putObject(object));
  store.copyObject = (srcBucket, srcKey, destBucket, destKey, metadata) =>
    written(destBucket, destKey, () => copyObject(srcBucket, srcKey, destBucket, destKey, metadata));
  store.deleteObject = async (bucket, key) => {
    const status = await history.status(bucket);
    if (status) await history.keepUnversioned(bucket, key);
    await deleteObject(bucket, key);
    if (status) await history.add(bucket, key, history.newId(status), history.now(), true);
  };
}

function escapeXml(text) {
  return String(text).replace(/[&<>"']/g, c => `&#${c.charCodeAt(0)};`);
}

// <tag>children</tag>, children being text or a list of [tag, children] pairs.
function xml(tag, children) {
  const inner = Array.isArray(children) ? children.map(([t, c]) => xml(t, c)).join('') : escapeXml(children);
  return `<${tag}>${inner}</${tag}>`;
}

// S3's "url" encoding type: a query-style escape, which clients undo with a query unescape.
function encoder(ctx) {
  if (ctx.query['encoding-type'] !== 'url') return s => s;
  return s => encodeURIComponent(s).replace(/%20/g, '+').replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

async function listVersions(ctx, history) {
  const { bucket } = ctx.params;
  const prefix = ctx.query.prefix || '';
  const delimiter = ctx.query.delimiter || '';
  const keyMarker = ctx.query['key-marker'] || '';
  const idMarker = ctx.query['version-id-marker'] || '';
  let maxKeys = 1000;
  if (ctx.query['max-keys'] !== undefined) {
    if (!/^\d+$/.test(ctx.query['max-keys'])) {
      throw new S3Error('InvalidArgument', 'Provided max-keys not an integer or within integer range', {
        ArgumentName: 'max-keys',
        ArgumentValue: ctx.query['max-keys'],
      });
    }
    maxKeys = Math.min(1000, Number(ctx.query['max-keys']));
  }

  // Every key under the prefix: those with history, and those stored before versioning.
  const byKey = new Map();
  for (const [key, versions] of await history.keys(bucket)) {
    if (key.startsWith(prefix)) byKey.set(key, versions);
  }
  const { objects } = await ctx.store.listObjects(bucket, { prefix });
  for (const o of objects) {
    if (!byKey.has(o.key)) {
      byKey.set(o.key, [{ id: 'null', lastModified: o.lastModifiedDate.getTime(), deleteMarker: false, metadata: o.metadata }]);
    }
  }
  const keys = [...byKey.keys()].sort();

  const enc = encoder(ctx);
  const items = [];
  const seenPrefixes = new Set();
  let count = 0;
  let truncated = false;
  let next = null;
  outer: for (const key of keys) {
    if (key < keyMarker) continue;
    if (key === keyMarker && !idMarker) continue;
    if (keyMarker && delimiter && keyMarker.endsWith(delimiter) && key.startsWith(keyMarker)) continue;
    if (delimiter) {
      const at = key.indexOf(delimiter, prefix.length);
      if (at !== -1) {
        const common = key.slice(0, at + delimiter.length);
        if (seenPrefixes.has(common) || common === keyMarker) continue;
        if (count === maxKeys) {
          truncated = true;
          break;
        }
        seenPrefixes.add(common);
        items.push(['CommonPrefixes', [['Prefix', enc(common)]]]);
        count++;
        next = { key: common, id: '' };
        continue;
      }
    }
    let versions = byKey.get(key);
    if (key === keyMarker) versions = versions.slice(versions.findIndex(v => v.id === idMarker) + 1);
    for (const v of versions) {
      if (count === maxKeys) {
        truncated = true;
        break outer;
      }
      const common = [
        ['Key', enc(key)],
        ['VersionId', v.id],
        ['IsLatest', String(v === byKey.get(key)[0])],
        ['LastModified', new Date(v.lastModified).toISOString()],
      ];
      const owner = ['Owner', [['ID', DUMMY_ACCOUNT.id], ['DisplayName', DUMMY_ACCOUNT.displayName]]];
      items.push(
        v.deleteMarker
          ? ['DeleteMarker', [...common, owner]]
          : ['Version', [...common, ['ETag', v.metadata.etag], ['Size', String(v.metadata['content-length'])],
              owner, ['StorageClass', 'STANDARD']]],
      );
      count++;
      next = { key, id: v.id };
    }
  }

  const head = [
    ['Name', bucket],
    ['Prefix', enc(prefix)],
    ['KeyMarker', enc(keyMarker)],
    ['VersionIdMarker', idMarker],
    ...(truncated ? [['NextKeyMarker', enc(next.key)], ['NextVersionIdMarker', next.id]] : []),
    ['MaxKeys', String(maxKeys)],
    ...(delimiter ? [['Delimiter', enc(delimiter)]] : []),
    ['IsTruncated', String(truncated)],
    ...(ctx.query['encoding-type'] === 'url' ? [['EncodingType', 'url']] : []),
  ];
  ctx.type = 'application/xml';
  ctx.body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    xml('ListVersionsResult', [...head, ...items]).replace('<ListVersionsResult>', `<ListVersionsResult xmlns="${XMLNS}">`);
}

async function getVersion(ctx, history) {
  const { bucket, key } = ctx.params;
  const version = await history.find(bucket, key, ctx.query.versionId);
  if (version.deleteMarker) {
    const err = new S3Error('MethodNotAllowed', 'The specified method is not allowed against this resource.', {
      Method: ctx.method,
      ResourceType: 'DeleteMarker',
    });
    Object.assign(err.headers, { 'x-amz-delete-marker': 'true', 'x-amz-version-id': version.id });
    throw err;
  }
  const size = Number(version.metadata['content-length']);
  let range = null;
  const asked = /^bytes=(\d*)-(\d*)$/.exec(ctx.headers.range || '');
  if (asked && size > 0) {
    const start = asked[1] === '' ? Math.max(0, size - Number(asked[2])) : Number(asked[1]);
    const end = asked[1] === '' || asked[2] === '' ? size - 1 : Math.min(Number(asked[2]), size - 1);
    if (start > end) {
      throw new S3Error('InvalidRange', 'The requested range is not satisfiable', {
        RangeRequested: ctx.headers.range,
        ActualObjectSize: size,
      });
    }
    range = { start, end };
  }
  for (const [name, value] of Object.entries(version.metadata)) {
    if (name !== 'content-length') ctx.set(capitalizeHeader(name), value);
  }
  ctx.set('Last-Modified', new Date(version.lastModified).toUTCString());
  ctx.set('Accept-Ranges', 'bytes');
  ctx.set('x-amz-version-id', version.id);
  if (range) {
    ctx.status = 206;
    ctx.set('Content-Range', `bytes ${range.start}-${range.end}/${size}`);
  } else {
    ctx.status = 200;
  }
  const content = history.contentPath(bucket, key, version.id);
  if (ctx.method === 'HEAD') {
    ctx.length = range ? range.end + 1 - range.start : size;
  } else {
    ctx.body = fs.createReadStream(content, range || undefined);
    ctx.length = range ? range.end + 1 - range.start : size;
  }
}

async function putVersioning(ctx, history) {
  const text = await new Promise((resolve, reject) => {
    let body = '';
    ctx.req.on('data', d => (body += d.toString('utf8')));
    ctx.req.on('end', () => resolve(body));
    ctx.req.on('error', reject);
  });
  const doc = xmlParser.validate(text) === true ? xmlParser.parse(text) : null;
  const status = doc && doc.VersioningConfiguration && doc.VersioningConfiguration.Status;
  if (status !== 'Enabled' && status !== 'Suspended') {
    throw new S3Error(
      'MalformedXML',
      'The XML you provided was not well-formed or did not validate against our published schema.',
    );
  }
  await history.setStatus(ctx.params.bucket, status);
  ctx.status = 200;
}

// Splits /bucket/key as s3rver's router does (path-style addressing only).
function target(ctx) {
  const parts = ctx.path.split('/');
  const bucket = decodeURIComponent(parts[1] || '');
  const key = parts.slice(2).map(decodeURIComponent).join('/');
  return { bucket, key };
}

function addVersioning(app) {
  const history = new History(app.store);
  recordWrites(app.store, history);
  const authenticate = authentication();

  const versioning = async (ctx, next) => {
    const { bucket, key } = target(ctx);
    const q = ctx.query;
    const method = ctx.method === 'HEAD' ? 'GET' : ctx.method;
    let handle = null;
    if (bucket && !key && 'versioning' in q && method === 'GET') {
      handle = async () => {
        const status = await history.status(bucket);
        ctx.type = 'application/xml';
        ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n' +
          `<VersioningConfiguration xmlns="${XMLNS}">${status ? xml('Status', status) : ''}</VersioningConfiguration>`;
      };
    } else if (bucket && !key && 'versioning' in q && method === 'PUT') {
      handle = () => putVersioning(ctx, history);
    } else if (bucket && !key && 'versions' in q && method === 'GET') {
      handle = () => listVersions(ctx, history);
    } else if (bucket && key && 'versionId' in q && method === 'GET') {
      handle = () => getVersion(ctx, history);
    } else if (bucket && key && 'versionId' in q && method === 'DELETE') {
      handle = async () => {
        const gone = await history.remove(bucket, key, q.versionId);
        if (gone) ctx.set('x-amz-version-id', gone.id);
        if (gone && gone.deleteMarker) ctx.set('x-amz-delete-marker', 'true');
        ctx.status = 204;
      };
    }

    if (handle) {
      ctx.params = { bucket, key };
      if (!(await app.store.getBucket(bucket))) {
        throw new S3Error('NoSuchBucket', 'The specified bucket does not exist', { BucketName: bucket });
      }
      return authenticate(ctx, handle);
    }

    // Plain requests go to s3rver; on a versioned bucket the answer names the version concerned.
    await next();
    if (!bucket || !key || ctx.status >= 300 || Object.keys(q).length) return;
    if (!(await history.status(bucket))) return;
    const newest = (await history.versions(bucket, key))[0];
    if (!newest) return;
    ctx.set('x-amz-version-id', newest.id);
    if (ctx.method === 'DELETE' && newest.deleteMarker) ctx.set('x-amz-delete-marker', 'true');
  };

  // In front of s3rver's router, which answers these requests with NotImplemented.
  app.middleware.splice(app.middleware.length - 1, 0, versioning);

  // Buckets made at start are versioned from the first write.
  const configure = app.configureBuckets.bind(app);
  app.configureBuckets = async () => {
    await configure();
    for (const { name } of app._configureBuckets) {
      if (!(await history.status(name))) await history.setStatus(name, 'Enabled');
    }
  };
}

module.exports = { addVersioning };
