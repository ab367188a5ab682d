#!/bin/sh
# A scripted "browser" for the login tests, started through the shell stand-in with the verb, the
# address, the parameters and the folder. It opens the address, signs in on the provider's login
# form with QEL_BROWSER_USER / QEL_BROWSER_PASSWORD and follows the redirects to the loopback
# redirect address, as a user's browser would. TLS is trusted through QEL_BROWSER_CA. The last
# page goes to QEL_BROWSER_PAGE when set.
url="$2"
(
  set -e
  jar=$(mktemp); page=$(mktemp)
  trap 'rm -f "$jar" "$page"' EXIT
  fetch() { curl -sS -L --noproxy '*' --cacert "$QEL_BROWSER_CA" -c "$jar" -b "$jar" -o "$page" "$@"; }
  fetch "$url"
  action=$(grep -o 'action="[^"]*"' "$page" | head -n 1 | sed -e 's/^action="//' -e 's/"$//')
  origin=$(printf '%s' "$url" | sed -E 's#^(https://[^/]+).*#\1#')
  fetch --data-urlencode "login=$QEL_BROWSER_USER" --data-urlencode "password=$QEL_BROWSER_PASSWORD" "$origin$action"
  if [ -n "$QEL_BROWSER_PAGE" ]; then cp "$page" "$QEL_BROWSER_PAGE"; fi
) >/dev/null 2>&1 &
exit 0
