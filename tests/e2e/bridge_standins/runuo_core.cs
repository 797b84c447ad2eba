// Stand-ins for the RunUO 2.7 core types the RunUO bridge uses (Server.exe in
// RunUO), with the signatures of its public repository. The game thread is
// whoever calls Timer.Slice(), as in RunUO's main loop.
using System;
using System.Collections.Generic;
using System.Net;
using System.Threading;

namespace Server
{
    public delegate void TimerCallback();

    public class Mobile
    {
    }

    public class Timer
    {
        private static readonly List<Timer> running = new List<Timer>();
        private readonly TimerCallback callback;
        private readonly TimeSpan interval;
        private DateTime next;

        private Timer(TimeSpan delay, TimeSpan interval, TimerCallback callback)
        {
            this.callback = callback;
            this.interval = interval;
            next = DateTime.UtcNow + delay;
        }

        public static Timer DelayCall(TimeSpan delay, TimeSpan interval, TimerCallback callback)
        {
            Timer t = new Timer(delay, interval, callback);
            lock (running)
                running.Add(t);
            return t;
        }

        protected virtual void OnTick()
        {
            GameThread.Check("Timer.OnTick");
            callback();
        }

        public static void Slice()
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

    // Not a RunUO type: records which thread the game loop runs on.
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
    public class NetState
    {
        private static readonly List<NetState> instances = new List<NetState>();

        public NetState(IPAddress address, Mobile mobile)
        {
            Address = address;
            Mobile = mobile;
            instances.Add(this);
        }

        public static List<NetState> Instances
        {
            get
            {
                GameThread.Check("NetState.Instances");
                return instances;
            }
        }

        public IPAddress Address { get; private set; }

        public Mobile Mobile { get; set; }
    }
}
