// Stand-ins for the ModernUO core types the ModernUO bridge uses (Server.dll
// in ModernUO), with the signatures of its public repository at commit
// cce035f1c (main, August 2026): Timer.StartTimer in Timer/Timer.DelayCall.cs,
// NetState.Instances in Network/NetState/NetState.cs, IsPrivateNetwork in
// Utilities/NetworkUtilities.cs. Nothing here that ModernUO no longer has:
// Server.Misc.IPLimiter went in 2a8c62e8b, so a bridge that still uses it
// fails to compile against this file as it does against ModernUO.
// The game thread is whoever calls Timer.Slice(), as in ModernUO's main loop.
using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using System.Threading;

// .NET 5 has this interface and Mono's class library does not; ModernUO's
// NetState.Instances is declared with it.
namespace System.Collections.Generic
{
    public interface IReadOnlySet<T> : IReadOnlyCollection<T>
    {
        bool Contains(T item);
    }
}

namespace Server
{
    public partial class Mobile
    {
    }

    public partial class Timer
    {
        private static readonly List<Timer> running = new List<Timer>();
        private readonly Action callback;
        private readonly TimeSpan interval;
        private DateTime next;

        private Timer(TimeSpan delay, TimeSpan interval, Action callback)
        {
            this.callback = callback;
            this.interval = interval;
            next = DateTime.UtcNow + delay;
        }

        public static void StartTimer(TimeSpan delay, TimeSpan interval, Action callback)
        {
            lock (running)
                running.Add(new Timer(delay, interval, callback));
        }

        protected virtual void OnTick()
        {
            GameThread.Check("Timer.OnTick");
            callback();
        }

        public static void Slice(long tickCount)
        {
            List<Timer> due = new List<Timer>();
            lock (running)
                foreach (Timer t in running)
                    if (DateTime.UtcNow >= t.next)
                    {
                        due.Add(t);
                        t.next = DateTime.UtcNow + t.interval;
                    }
            foreach (Timer t in due)
                t.OnTick();
        }
    }

    // The reserved ranges of NetworkUtilities.cs, the same that IPRateLimiter.Verify lets through.
    public static class NetworkUtilities
    {
        private static readonly string[] PrivateV4 =
            { "127.0.0.1/8", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "169.254.0.0/16", "100.64.0.0/10" };
        private static readonly string[] PrivateV6 = { "fc00::/7", "fe80::/10" };

        public static bool IsPrivateNetwork(this IPAddress ip)
        {
            if (ip.AddressFamily == AddressFamily.InterNetwork)
                return InAny(ip, PrivateV4);
            if (ip.AddressFamily == AddressFamily.InterNetworkV6)
                return InAny(ip, PrivateV6);
            return false;
        }

        private static bool InAny(IPAddress ip, string[] cidrs)
        {
            byte[] address = ip.GetAddressBytes();
            foreach (string cidr in cidrs)
            {
                string[] parts = cidr.Split('/');
                byte[] network = IPAddress.Parse(parts[0]).GetAddressBytes();
                int bits = int.Parse(parts[1]);
                bool inside = true;
                for (int i = 0; i < address.Length && inside && bits > 0; i++, bits -= 8)
                {
                    int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
                    inside = (address[i] & mask) == (network[i] & mask);
                }
                if (inside)
                    return true;
            }
            return false;
        }
    }

    // Not a ModernUO type: records which thread the game loop runs on.
    public static class GameThread
    {
        public static int Id;
        public static int Violations;

        public static void Check(string what)
        {
            if (Thread.CurrentThread.ManagedThreadId != Id)
            {
                Interlocked.Increment(ref Violations);
                Console.WriteLine("[StandIn] " + what + " used off the game thread");
            }
        }
    }
}

namespace Server.Network
{
    public partial class NetState
    {
        private static readonly InstanceSet _instances = new InstanceSet();

        public NetState(IPAddress address, Mobile mobile)
        {
            Address = address;
            Mobile = mobile;
            _instances.Add(this);
        }

        public static IReadOnlySet<NetState> Instances
        {
            get
            {
                GameThread.Check("NetState.Instances");
                return _instances;
            }
        }

        public IPAddress Address { get; }

        public Mobile Mobile { get; set; }

        private sealed class InstanceSet : HashSet<NetState>, IReadOnlySet<NetState>
        {
        }
    }
}
