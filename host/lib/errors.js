'use strict';
// Every failure the library reports is an Error with a stable code; the message names
// what failed (the URL, the file, the version) so that it can be shown or logged as is.

// A URL as a message or a log shows it: without its query, where a private feed may keep
// the app's token, since messages and logs travel further than the app's own settings.
const QUERY = /(\b[a-z][a-z0-9+.-]*:\/\/[^\s?#]*)\?[^\s#]*?(?=[:,;)]?(?:\s|$))/gi;

// shown is text with the query of every URL in it left out.
function shown(text) {
  return typeof text === 'string' ? text.replace(QUERY, '$1?…') : text;
}

class VornError extends Error {
  constructor(code, message, options) {
    super(shown(message), options && options.cause ? { cause: options.cause } : undefined);
    this.name = 'VornError';
    this.code = code;
    if (options) {
      for (const [k, v] of Object.entries(options)) if (k !== 'cause') this[k] = k === 'url' ? shown(v) : v;
    }
  }
}

// fail makes a VornError; extra fields (status, url, step) ride along on the object.
function fail(code, message, options) {
  return new VornError(code, message, options);
}

module.exports = { VornError, fail, shown };
