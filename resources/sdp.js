// Proxy auto-configuration script of Zelqa, served on http://127.0.0.1:8090/proxy.pac.
// The client fills in the four values below from the controller's proxy rules on every request:
// host names (a rule "corp.example" also covers every name below it; a leading "*." or "." is
// allowed), shell expressions matched against the host, and IPv4 networks. Destinations that match
// go to the local SOCKS5 server, everything else connects directly.
var zelqaDomains = __DOMAINS__;
var zelqaExpressions = __EXPMATCHS__;
var zelqaNetworks = __INNETDICS__;
var zelqaProxy = "__PROXYSTR__";

function zelqaIsIPv4(host) {
    return /^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$/.test(host);
}

function zelqaInDomains(host) {
    for (var i = 0; i < zelqaDomains.length; i++) {
        var d = String(zelqaDomains[i]).toLowerCase();
        if (d.indexOf("*.") === 0) {
            d = d.substring(2);
        } else if (d.charAt(0) === ".") {
            d = d.substring(1);
        }
        if (d.length === 0) {
            continue;
        }
        if (host === d) {
            return true;
        }
        var suffix = "." + d;
        if (host.length > suffix.length && host.substring(host.length - suffix.length) === suffix) {
            return true;
        }
    }
    return false;
}

function zelqaInExpressions(host) {
    for (var i = 0; i < zelqaExpressions.length; i++) {
        if (shExpMatch(host, String(zelqaExpressions[i]).toLowerCase())) {
            return true;
        }
    }
    return false;
}

function zelqaInNetworks(host) {
    if (zelqaNetworks.length === 0) {
        return false;
    }
    // A name is resolved only when there are networks to test, and only once.
    var ip = zelqaIsIPv4(host) ? host : dnsResolve(host);
    if (!ip || !zelqaIsIPv4(ip)) {
        return false;
    }
    for (var i = 0; i < zelqaNetworks.length; i++) {
        var n = zelqaNetworks[i];
        if (n && zelqaIsIPv4(String(n.netIp)) && isInNet(ip, String(n.netIp), String(n.netMask))) {
            return true;
        }
    }
    return false;
}

function FindProxyForURL(url, host) {
    host = String(host).toLowerCase();
    if (zelqaInDomains(host) || zelqaInExpressions(host) || zelqaInNetworks(host)) {
        return zelqaProxy;
    }
    return "DIRECT";
}
