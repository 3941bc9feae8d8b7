// Fixes two faults of s3rver 3.7.1's file store, each applied once:
// - a "folder" that holds only sub-folders is left out of a delimited listing, so sync re-uploads
//   and folder restores miss files. Walking those directories fixes it.
// - a PUT is answered before the object's file is written (even before it is opened), so a HEAD
//   right after it (rclone checks every upload so) can find no object on a busy machine, and a
//   version kept at once can copy half a file. The answer now waits until the file is closed.
const fs = require('fs');
const path = require('path');

const file = path.join(__dirname, 'node_modules/s3rver/lib/stores/filesystem.js');

const fixes = [
  {
    name: 'listing',
    marker: '// stavenor: directories beneath a common prefix are walked\n',
    broken: `        if (
          delimiterEnc &&
          dirPath.slice(prefixPath.length).indexOf(delimiterEnc) !== -1
        ) {
          // avoid directories occurring beneath a common prefix
          return false;
        }
`,
    fixed: marker => '        ' + marker,
  },
  {
    name: 'upload',
    marker: '// stavenor: answered once the object is on disk\n',
    broken: `      const writeStream = fs.createWriteStream(objectPath);
      const md5Context = crypto.createHash('md5');

      if (Buffer.isBuffer(object.content)) {
        writeStream.end(object.content);
        md5Context.update(object.content);
        resolve([object.content.length, md5Context.digest('hex')]);
      } else {
        let totalLength = 0;
        object.content
          .pipe(
            new Transform({
              transform(chunk, encoding, callback) {
                md5Context.update(chunk, encoding);
                totalLength += chunk.length;
                callback(null, chunk);
              },
            }),
          )
          .on('error', reject)
          .on('finish', () => resolve([totalLength, md5Context.digest('hex')]))
          .pipe(writeStream);
      }
`,
    fixed: marker => `      ${marker}      const writeStream = fs.createWriteStream(objectPath);
      const md5Context = crypto.createHash('md5');
      let totalLength = 0;
      writeStream
        .on('error', reject)
        .on('close', () => resolve([totalLength, md5Context.digest('hex')]));

      if (Buffer.isBuffer(object.content)) {
        md5Context.update(object.content);
        totalLength = object.content.length;
        writeStream.end(object.content);
      } else {
        object.content
          .pipe(
            new Transform({
              transform(chunk, encoding, callback) {
                md5Context.update(chunk, encoding);
                totalLength += chunk.length;
                callback(null, chunk);
              },
            }),
          )
          .on('error', reject)
          .pipe(writeStream);
      }
`,
  },
];

let text = fs.readFileSync(file, 'utf8');
for (const fix of fixes) {
  if (text.includes(fix.marker)) continue;
  if (!text.includes(fix.broken)) {
    console.error(`patch-s3rver: the ${fix.name} code is not the expected one; check the s3rver version`);
    process.exit(1);
  }
  text = text.replace(fix.broken, fix.fixed(fix.marker));
  console.log(`patch-s3rver: ${fix.name} fix applied`);
}
fs.writeFileSync(file, text);
