'use strict';
// Progress of one download, as the app shows it: total is the signed size of the archive
// and never changes; transferred is how much of the archive is in place (fetched or
// copied from the cache) and never goes back, so percent only rises, even when a
// differential attempt gives up and the whole archive comes after it (it then holds until
// the whole download passes it); fetched counts every byte read from the network, the
// failed attempt's included; differential says whether the bytes still come that way.

const EVERY_MS = 100;

class Progress {
  constructor(total, emit) {
    this.total = total;
    this.emit = emit;
    this.start = Date.now();
    this.last = 0;
    this.placed = 0;
    this.fetchedBytes = 0;
    this.differential = false;
  }

  // fetched counts n more bytes from the network.
  fetched(n) {
    this.fetchedBytes += n;
  }

  // at says that the archive holds have bytes now.
  at(have) {
    if (have > this.placed) this.placed = Math.min(have, this.total);
    if (this.placed === this.total) return; // told once, by done()
    const now = Date.now();
    if (now - this.last >= EVERY_MS) {
      this.last = now;
      this.send();
    }
  }

  // fallback: the differential attempt gave up; the whole archive comes next.
  fallback() {
    this.differential = false;
    this.send();
  }

  done() {
    this.placed = this.total;
    this.send();
  }

  send() {
    const seconds = Math.max((Date.now() - this.start) / 1000, 0.001);
    this.emit({
      percent: this.total === 0 ? 100 : (this.placed / this.total) * 100,
      transferred: this.placed,
      total: this.total,
      fetched: this.fetchedBytes,
      differential: this.differential,
      bytesPerSecond: Math.round(this.fetchedBytes / seconds),
    });
  }
}

module.exports = { Progress };
