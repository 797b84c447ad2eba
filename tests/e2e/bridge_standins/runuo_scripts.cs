// Stand-in for RunUO 2.7's Scripts/Misc/IPLimiter.cs, which the shard
// compiles together with the bridge: the same public members.
using System.Net;

namespace Server.Misc
{
    public class IPLimiter
    {
        public static bool Enabled = true;
        public static bool SocketBlock = true;
        public static int MaxAddresses = 10;

        public static IPAddress[] Exemptions = new IPAddress[]
        {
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
