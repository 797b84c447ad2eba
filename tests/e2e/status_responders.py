"""Fake shard login ports that answer the ConnectUO status poll byte for byte
as the emulators' own sources do. Each reads what the emulator reads (the
seed first, then the poll) and sends what it sends, closing or keeping the
connection as it does. Every class names the source it follows."""
import socket
import struct
import threading


class StatusResponder:
    """A listening socket on 127.0.0.1 that serves each connection on a thread.
    `others` is the number of connections the emulator holds besides the poll."""

    def __init__(self, others):
        self.others = others
        self.polls = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            connection.settimeout(10)
            try:
                self.serve(connection)
            except OSError:
                pass

    def answered(self):
        with self._lock:
            self.polls += 1

    def close(self):
        self._listener.close()

    @staticmethod
    def read_exactly(connection, count, data=b""):
        while len(data) < count:
            chunk = connection.recv(count - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    @staticmethod
    def hold_open(connection):
        """Emulators that keep the connection: it stays until the poller closes it."""
        while connection.recv(4096):
            pass


class RunUOResponder(StatusResponder):
    """RunUO 2.7 (github runuo/runuo at 71b2794): Server/Network/MessagePump.cs
    HandleSeed takes four bytes as the seed (0 disconnects), CheckEncrypted lets
    0xF1 be the first packet; Scripts/Engines/RemoteAdmin/Network.cs OnReceive
    answers command 0xFF with UOGInfo (Packets.cs: id 0x52, "unUO", the text,
    a NUL; fixed length, no length field) and disposes the connection. Clients is
    NetState.Instances.Count, which holds the poll's own connection. Always on."""

    def serve(self, connection):
        seed = self.read_exactly(connection, 4)
        if seed == b"\0\0\0\0" or seed[0] == 0xEF:
            return
        head = self.read_exactly(connection, 3)
        if head[0] != 0xF1:
            return
        length = struct.unpack(">H", head[1:3])[0]
        body = self.read_exactly(connection, length - 3)
        if body[0] != 0xFF:
            return
        text = (f", Name=Britain Test, Age=26, Clients={self.others + 1}, Items=181403, Chars=21934, "
                f"Mem=402338K, Ver=2")
        connection.sendall(b"\x52" + b"unUO" + text.encode("ascii") + b"\0")
        self.answered()


class ModernUOResponder(StatusResponder):
    """ModernUO (github modernuo/ModernUO at cce035f1c): NetState.cs
    HandleReceive in AwaitingSeed takes four bytes as the seed (0 disconnects),
    then 0xF1 is an info packet of variable length (ProtocolExtensions.cs);
    UOContent/Network/UOGateway.cs answers command 0xFF, when
    "uogateway.enabled" (on by default in Configuration/modernuo.json), with the
    UTF-8 text and a NUL, Clients being NetState.Instances.Count - 1, and keeps
    the connection. Disabled, the command has no handler: no answer at all."""

    def __init__(self, others, enabled=True):
        super().__init__(others)
        self.enabled = enabled

    def serve(self, connection):
        seed = self.read_exactly(connection, 4)
        if seed == b"\0\0\0\0" or seed[0] == 0xEF:
            return
        head = self.read_exactly(connection, 3)
        length = struct.unpack(">H", head[1:3])[0]
        body = self.read_exactly(connection, length - 3)
        if head[0] == 0xF1 and body[0] == 0xFF and self.enabled:
            instances = self.others + 1
            text = (f"ModernUO, Name=Ærthen Vale, Age=311, Clients={instances - 1}, Items=1204331, Chars=88120, "
                    f"Mem=2093111K, Ver=2\0")
            connection.sendall(text.encode("utf-8"))
            self.answered()
        self.hold_open(connection)


class SphereResponder(StatusResponder):
    """Sphere (github Sphereserver/Source-X at 92ced0b):
    src/network/CNetworkInput.cpp processUnknownClientData takes four bytes as the
    seed and hands what follows, under five bytes, to CClient::OnRxPing
    (src/game/clients/CClientLog.cpp): 0xF1 with a length word equal to the
    received length and 0xFF, when CUOStatus is on (the default and the shipped
    sphere.ini), gets CServer::GetStatusString(0x25) (src/game/CServer.cpp) as
    telnet text, no terminator, and the connection closes; CUOStatus=0 closes it
    with nothing. Clients counts the poll's own connection (StatInc in
    CNetState.cpp)."""

    def __init__(self, others, cuo_status=True):
        super().__init__(others)
        self.cuo_status = cuo_status

    def serve(self, connection):
        data = self.read_exactly(connection, 4)
        if data == b"\0\0\0\0":
            return
        ping = connection.recv(4096)
        if len(ping) != 4 or ping[0] != 0xF1 or ping[1] * 256 + ping[2] != 4 or ping[3] != 0xFF:
            return
        if not self.cuo_status:
            return
        text = f"SphereServer Items=40211, Mobiles=5120, Clients={self.others + 1}, Mem=91544"
        connection.sendall(text.encode("ascii"))
        self.answered()


class ClosingResponder(StatusResponder):
    """A login port that closes each connection as soon as it has accepted it,
    before reading anything: Sphere (Source-X at 92ced0b,
    src/network/CNetworkManager.cpp acceptConnection) does so for an address
    over MaxPings, ConnectingMaxIp or MaxConnectRequestsPerIP, with
    CLOSESOCKET right after the accept."""

    def __init__(self):
        super().__init__(others=0)

    def serve(self, connection):
        pass


class UOX3Responder(StatusResponder):
    """UOX3 (github UOX3DevTeam/UOX3 at 4560ae8): source/network.cpp
    GetLoginMsg reads a four-byte seed, then the first packet's id (0xF1 is let
    through) for the JS hook data/js/server/network/0xf1_freeshardServerPoll.js,
    which with FREESHARDSERVERPOLL=1 and OVERLOADPACKETS=1 (both on in the
    shipped uox.ini) answers 0xFF with packet 0x53: a length word holding the
    text's length, the text, and its "null terminator" written at offset
    length + 1, which in source/network.h's ByteBuffer_t lands on the text's
    second-to-last character. Clients is GetPlayerCount(), players online. The
    connection stays open."""

    def serve(self, connection):
        seed = self.read_exactly(connection, 4)
        if seed == b"\x12\x34\x56\x78" or seed[0] in (0xEF, 0xC0, 0xFF):
            return
        poll = self.read_exactly(connection, 4)
        if poll[0] != 0xF1 or poll[3] != 0xFF:
            return
        text = f"UOX3, Name=My UOX3 Shard, Age=3, Clients={self.others}, Items=0, Chars=0, Mem=0K, Ver=2"
        packet = bytearray(len(text) + 2)
        packet[0] = 0x53
        packet[1:3] = struct.pack(">H", len(text))
        packet[3:] = text.encode("ascii")
        packet[len(text) + 1] = 0
        connection.sendall(bytes(packet))
        self.answered()
        self.hold_open(connection)
