// A minimal .NET host for the SharedDotNet bridge: reports its figures, starts
// the bridge and runs until it is killed or the given seconds have passed.
using System;
using System.Threading;
using Quorvel.Federation;

public static class SharedHost
{
    public static int Main(string[] args)
    {
        QuorvelFederationBridge.Report(7, 12);
        QuorvelFederationBridge.Start();
        Thread.Sleep(TimeSpan.FromSeconds(double.Parse(args[0], System.Globalization.CultureInfo.InvariantCulture)));
        QuorvelFederationBridge.Stop();
        Console.WriteLine("[Host] stopped");
        return 0;
    }
}
