#!/usr/bin/env node
// s3rver with bucket versioning (s3rver-versioning.js): the same command line as s3rver's own;
// the buckets given with --configure-bucket keep versions from the start.
'use strict';
const S3rver = require('s3rver');
const { addVersioning } = require('./s3rver-versioning');

const run = S3rver.prototype.run;
S3rver.prototype.run = function (...args) {
  addVersioning(this);
  return run.apply(this, args);
};
require('s3rver/bin/s3rver.js');
