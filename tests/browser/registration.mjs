// The shard side of the registration protocol, signed with Node's own HMAC:
// one stamped REG frame per connection, the reply read until the appliance
// closes.
import crypto from "node:crypto";
import net from "node:net";

const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

export function stampedFrame(secret, { shardId, name, address = "127.0.0.1", loginPort = 2593, gamePort = 2594,
  load = 0, players = 0 }) {
  const text = `REG|${shardId}|${name}|${address}|${loginPort}|${gamePort}|${load}|${players}|0|1|`;
  const seconds = Math.floor(Date.now() / 1000);
  const nonce = crypto.randomBytes(16).toString("hex");
  const mac = crypto.createHmac("sha256", Buffer.from(secret, "utf8")).update(`${text}${seconds}.${nonce}`, "utf8")
    .digest("hex");
  return `${text}v2.${seconds}.${nonce}.${mac}`;
}

// The form an older bridge sends: the signature covers only the id and the name.
export function legacyFrame(secret, { shardId, name, address = "127.0.0.1", loginPort = 2593, gamePort = 2594 }) {
  const mac = crypto.createHmac("sha256", Buffer.from(secret, "utf8")).update(`${shardId}:${name}`, "utf8")
    .digest("hex").toUpperCase();
  return `REG|${shardId}|${name}|${address}|${loginPort}|${gamePort}|0|0|0|1|${mac}`;
}

export function sendFrame(port, frame, timeoutMs = 6000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    const chunks = [];
    socket.setTimeout(timeoutMs, () => socket.destroy(new Error("no reply to the registration frame")));
    socket.on("connect", () => socket.end(frame + "\n"));
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", reject);
    socket.on("close", () => {
      const received = Buffer.concat(chunks);
      if (!received.subarray(0, 3).equals(BOM)) reject(new Error("reply without byte-order mark: " + received));
      else resolve(received.subarray(3).toString("utf8"));
    });
  });
}
