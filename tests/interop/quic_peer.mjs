// An alert server built on an independent QUIC implementation, for the QUIC source's
// interoperability test and the end-to-end latency figures.
//   node quic_peer.mjs CERT_FILE KEY_FILE MESSAGE_COUNT
//   node quic_peer.mjs CERT_FILE KEY_FILE --paced FILE RATE
// The second form sends the lines of FILE (one message each) at RATE per second once the client
// has authenticated, and prints "sent INDEX NANOSECONDS" (CLOCK_MONOTONIC) for each, or
// "error TEXT" when it cannot go on.
//
// Stream credit: this library fails a stream opened past the client's stream limit instead of
// waiting, and the client's MAX_STREAMS frames are only read when the event loop gets a turn. A
// sender that is behind its schedule runs on promise jobs alone and never gives it one, so it
// must yield to the event loop before each message and wait for credit when it has none.
//
// Serves one client: answers the authentication line with {"status":"ok"}, pushes a "Ping" and
// MESSAGE_COUNT alert rows (symbols S0, S1, ...) plus one 1,000,000-byte row (symbol BIG), each on a
// unidirectional stream of its own. Prints one line per observation on standard output:
//   port P / auth LINE / line LINE / closed isApp=B code=C reason=R
import fs from 'node:fs';
import crypto from 'node:crypto';
import { QUICServer, errors, events } from '@matrixai/quic';

const [certFile, keyFile, countText, pacedFile, rateText] = process.argv.slice(2);
const paced = countText === '--paced';
const count = paced ? 0 : Number(countText);
const say = (text) => process.stdout.write(text + '\n');

function row(symbol, padding = 0) {
  const data = {
    timestamp: '2024-05-01T13:45:07Z', symbol, alert_type: 'hod_break', alert_type_code: 'H',
    alert_type_display: 'HOD Break', price: 3.42, move_amount: 0.12, move_percent: 3.6,
    volume: 1250000, volume_display: '1.2M', volume_ratio: 4.2, tier: 'A', tier_display: 'A',
    details: 'Lvl', recommendation: 'TAKE', confidence_score: 0.8, reasoning: ['clean break'],
  };
  let text = JSON.stringify({ type: 'Alert', data });
  if (padding > 0) text = text.padEnd(padding, ' ');
  return Buffer.from(text, 'utf8');
}

function framed(payload) {
  const header = Buffer.alloc(4);
  header.writeUInt32BE(payload.length, 0);
  return Buffer.concat([header, payload]);
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// Opens a unidirectional stream once the client's stream limit allows one more.
async function openUniStream(connection) {
  for (;;) {
    try {
      return connection.newStream('uni');
    } catch (e) {
      if (!(e instanceof errors.ErrorQUICStreamLimit)) throw e;
    }
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

async function pushMessage(connection, payload) {
  const stream = await openUniStream(connection);
  const writer = stream.writable.getWriter();
  await writer.write(framed(payload));
  await writer.close();
}

async function sendPaced(connection) {
  const lines = fs.readFileSync(pacedFile, 'utf8').split('\n').filter((l) => l.length > 0);
  const step = 1e9 / Number(rateText);
  const start = process.hrtime.bigint();
  for (let i = 0; i < lines.length; ++i) {
    const due = start + BigInt(Math.round(i * step));
    for (;;) {
      const now = process.hrtime.bigint();
      if (now >= due) break;
      const waitMs = Number(due - now) / 1e6;
      await new Promise((resolve) => setTimeout(resolve, waitMs > 2 ? waitMs - 1 : 0));
    }
    await nextTurn();  // incoming packets (acknowledgements, credit) are read first
    const stamp = process.hrtime.bigint();
    try {
      await pushMessage(connection, Buffer.from(lines[i], 'utf8'));
    } catch (e) {
      say(`error ${e.message}`);
      return;
    }
    say(`sent ${i} ${stamp}`);
  }
}

const key = crypto.randomBytes(32);
const server = new QUICServer({
  crypto: {
    key: key.buffer.slice(key.byteOffset, key.byteOffset + key.byteLength),
    ops: {
      async sign(k, data) {
        return new Uint8Array(crypto.createHmac('sha256', Buffer.from(k)).update(Buffer.from(data)).digest()).buffer;
      },
      async verify(k, data, sig) {
        const expected = crypto.createHmac('sha256', Buffer.from(k)).update(Buffer.from(data)).digest();
        return crypto.timingSafeEqual(expected, Buffer.from(sig));
      },
    },
  },
  config: {
    key: fs.readFileSync(keyFile, 'utf8'),
    cert: fs.readFileSync(certFile, 'utf8'),
    verifyPeer: false,
    applicationProtos: ['quorvanta-alerts'],
    maxIdleTimeout: 30000,
  },
});

server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
  const connection = evt.detail;
  connection.addEventListener(events.EventQUICConnectionError.name, (e) => {
    const data = e.detail?.data;
    if (data) {
      say(`closed isApp=${data.isApp} code=${data.errorCode} reason=${Buffer.from(data.reason).toString('utf8')}`);
    } else {
      say(`closed ${e.detail?.message}`);
    }
  });
  connection.addEventListener(events.EventQUICConnectionStream.name, async (e) => {
    const control = e.detail;
    const writer = control.writable.getWriter();
    const reader = control.readable.getReader();
    let buffered = '';
    let authenticated = false;
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch {
        return;
      }
      if (chunk.done) return;
      buffered += Buffer.from(chunk.value).toString('utf8');
      let at;
      while ((at = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, at);
        buffered = buffered.slice(at + 1);
        if (!authenticated) {
          authenticated = true;
          say(`auth ${line}`);
          await writer.write(Buffer.from('{"status":"ok"}\n'));
          if (paced) {
            sendPaced(connection);
            continue;
          }
          await pushMessage(connection, Buffer.from('{"type":"Ping"}'));
          for (let i = 0; i < count; ++i) {
            await nextTurn();
            await pushMessage(connection, row(`S${i}`));
          }
          await pushMessage(connection, row('BIG', 1000000));
        } else {
          say(`line ${line}`);
        }
      }
    }
  });
});

await server.start({ host: '127.0.0.1', port: 0 });
say(`port ${server.port}`);
process.on('SIGTERM', async () => {
  await server.stop({ force: true });
  process.exit(0);
});
