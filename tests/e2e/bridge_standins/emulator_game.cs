// Starts the compiled scripts the way both emulators do (every public static
// Initialize() of the scripts assembly, by reflection), then runs a game loop
// on the main thread for the given seconds. Three of the four connected
// states have a mobile, so the bridge must report 3 players.
using System;
using System.Net;
using System.Reflection;
using System.Threading;
using Server;
using Server.Network;

public static class EmulatorGame
{
    public static int Main(string[] args)
    {
        GameThread.Id = Thread.CurrentThread.ManagedThreadId;
        double seconds = double.Parse(args[1], System.Globalization.CultureInfo.InvariantCulture);
        new NetState(IPAddress.Parse("198.51.100.1"), new Mobile());
        new NetState(IPAddress.Parse("198.51.100.2"), new Mobile());
        new NetState(IPAddress.Parse("198.51.100.3"), new Mobile());
        new NetState(IPAddress.Parse("198.51.100.4"), null);

        Assembly scripts = Assembly.LoadFrom(args[0]);
        int started = 0;
        foreach (Type type in scripts.GetTypes())
        {
            MethodInfo initialize = type.GetMethod("Initialize", BindingFlags.Static | BindingFlags.Public, null,
                                                   Type.EmptyTypes, null);
            if (initialize != null)
            {
                initialize.Invoke(null, null);
                ++started;
            }
        }
        Console.WriteLine("[StandIn] Initialize called on " + started + " type(s)");

        DateTime end = DateTime.UtcNow.AddSeconds(seconds);
        while (DateTime.UtcNow < end)
        {
#if MODERNUO
            Server.Timer.Slice(Environment.TickCount);
#else
            Server.Timer.Slice();
#endif
            Thread.Sleep(10);
        }
#if !MODERNUO
        Console.WriteLine("[StandIn] Exemptions: " + string.Join(",", Array.ConvertAll(Server.Misc.IPLimiter.Exemptions, a => a.ToString())));
#endif
        Console.WriteLine("[StandIn] Game thread violations: " + GameThread.Violations);
        return 0;
    }
}
