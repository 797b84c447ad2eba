// The game side of a login through the appliance: a shard's login server that
// accepts (a one-entry server list, then the relay for the choice) or refuses
// (82 03), and a player that logs in and, offered a list, picks its first entry.
import net from "node:net";

const SEED_AND_LOGIN = 4 + 62;
const SERVER_LIST = Buffer.concat([Buffer.from([0xa8, 0x00, 46, 0x5d, 0x00, 0x01]), Buffer.alloc(40)]);
const RELAY = Buffer.from([0x8c, 127, 0, 0, 1, 0x0a, 0x29, 0x01, 0x23, 0x45, 0x67]);

// Resolves with the first `count` bytes the socket receives, or with fewer when it closes.
function readExactly(socket, count) {
  return new Promise((resolve) => {
    let received = Buffer.alloc(0);
    const take = () => {
      const chunk = socket.read();
      if (chunk === null) return;
      received = Buffer.concat([received, chunk]);
      if (received.length >= count) finish();
    };
    const finish = () => {
      socket.off("readable", take);
      socket.off("close", finish);
      if (received.length > count) socket.unshift(received.subarray(count));
      resolve(received.subarray(0, count));
    };
    socket.on("readable", take);
    socket.once("close", finish);
    take();
  });
}

export class LoginShard {
  static async start(behaviour) {
    const shard = new LoginShard(behaviour);
    await new Promise((resolve) => shard.server.listen(0, "127.0.0.1", resolve));
    shard.port = shard.server.address().port;
    return shard;
  }

  constructor(behaviour) {
    this.behaviour = behaviour;
    this.server = net.createServer((socket) => this.serve(socket));
  }

  async serve(socket) {
    socket.on("error", () => {});
    await readExactly(socket, SEED_AND_LOGIN);
    if (this.behaviour === "refuse") {
      socket.end(Buffer.from([0x82, 0x03]));
      return;
    }
    socket.write(SERVER_LIST);
    if ((await readExactly(socket, 3)).length === 3) socket.end(RELAY);
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// One player's login: "completed" when handed to a shard, "refused" when every
// shard refused. Players differ by number: the appliance refuses a second
// forwarding of the same login while the first is under way.
export async function playerLogin(port, player) {
  const socket = net.connect({ port, host: "127.0.0.1" });
  socket.on("error", () => {});
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  const login = Buffer.alloc(62);
  login[0] = 0x80;
  for (let i = 1; i < 62; i++) login[i] = 0x40 + i;
  login.write(String(player).padStart(6, "0"), 1, "latin1");
  socket.write(Buffer.concat([Buffer.from([1, 2, 3, 4]), login]));
  try {
    const first = await readExactly(socket, 2);
    if (first[0] === 0x82) return "refused";
    if (first[0] !== 0xa8) return "unexpected 0x" + first[0]?.toString(16);
    await readExactly(socket, SERVER_LIST.length - 2);
    socket.write(Buffer.from([0xa0, 0x00, 0x00]));
    const relay = await readExactly(socket, RELAY.length);
    return relay.length === RELAY.length && relay[0] === 0x8c ? "completed" : "no relay";
  } finally {
    socket.destroy();
  }
}
