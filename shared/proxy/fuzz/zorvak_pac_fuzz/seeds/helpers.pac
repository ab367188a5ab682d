function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".intra.example") || localHostOrDomainIs(host, "www"))
    return "DIRECT";
  if (isInNet(dnsResolve("10.1.2.3"), "10.0.0.0", "255.0.0.0") && shExpMatch(url, "http://*.example.com*"))
    return "PROXY proxy1.example:8080; PROXY 10.0.0.2:3128; DIRECT";
  if (dnsDomainLevels(host) > 5 || weekdayRange("MON", "FRI") && timeRange(0, 24) && dateRange(1995, 2100))
    return "SOCKS s.example:1080; PROXY proxy2.example:3128";
  return "PROXY fallback.example:80";
}
