function FindProxyForURL(u, h) { var p = ["a", "b"].map(function (x) { return "PROXY " + x + ".example:8080"; }); return p.join("; ") + "; DIRECT"; }
