// Stand-ins for the ModernUO core types the ModernUO bridge uses (Server.dll
// in ModernUO), with the signatures of its public repository as of 2026. The
// game thread is whoever calls Timer.Slice(), as in ModernUO's main loop.
using System;
using System.Collections.Generic;
using System.Net;
using System.Threading;

namespace Server
{
    public class Mobile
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
        private static readonly HashSet<NetState> _instances = new HashSet<NetState>();

        public NetState(IPAddress address, Mobile mobile)
        {
            Address = address;
            Mobile = mobile;
            _instances.Add(this);
        }

        public static HashSet<NetState> Instances
        {
            get
            {
                GameThread.Check("NetState.Instances");
                return _instances;
            }
        }

        public IPAddress Address { get; }

        public Mobile Mobile { get; set; }
    }
}

namespace Server.Misc
{
    public static class IPLimiter
    {
        public static readonly IPAddress[] Exemptions =
        {
            IPAddress.Parse("127.0.0.1")
        };

        public static bool IsExempt(IPAddress ip)
        {
            for (int i = 0; i < Exemptions.Length; i++)
                if (ip.Equals(Exemptions[i]))
                    return true;
            return false;
        }
    }
}
