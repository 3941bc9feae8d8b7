// s3rver 3.7.1 leaves a "folder" that holds only sub-folders out of a delimited listing, so
// sync re-uploads and folder restores miss files. Walking those directories fixes it.
const fs = require('fs');
const path = require('path');

const file = path.join(__dirname, 'node_modules/s3rver/lib/stores/filesystem.js');
const broken = `        if (
          delimiterEnc &&
          dirPath.slice(prefixPath.length).indexOf(delimiterEnc) !== -1
        ) {
          // avoid directories occurring beneath a common prefix
          return false;
        }
`;
const marker = '// stavenor: directories beneath a common prefix are walked\n';
let text = fs.readFileSync(file, 'utf8');
if (text.includes(marker)) process.exit(0);
if (!text.includes(broken)) {
  console.error('patch-s3rver: the listing code is not the expected one; check the s3rver version');
  process.exit(1);
}
text = text.replace(broken, '        ' + marker);
fs.writeFileSync(file, text);
console.log('patch-s3rver: listing fix applied');
