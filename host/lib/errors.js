'use strict';
// Every failure the library reports is an Error with a stable code; the message names
// what failed (the URL, the file, the version) so that it can be shown or logged as is.

class VornError extends Error {
  constructor(code, message, options) {
    super(message, options && options.cause ? { cause: options.cause } : undefined);
    this.name = 'VornError';
    this.code = code;
    if (options) {
      for (const [k, v] of Object.entries(options)) if (k !== 'cause') this[k] = v;
    }
  }
}

// fail makes a VornError; extra fields (status, url, step) ride along on the object.
function fail(code, message, options) {
  return new VornError(code, message, options);
}

module.exports = { VornError, fail };
