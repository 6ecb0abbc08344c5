#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (run from anywhere; rewrites the files).

The bearer-token and request-path seeds hold ES256K tokens signed with the fixed secret scalars
of fuzz/support/keys.hpp (0x01..01 and 0x02..02) for the time the targets use (1700000000).
"""
import base64
import json
import os
import shutil

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))
NOW = 1700000000
ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def key(fill):
    return ec.derive_private_key(int.from_bytes(bytes([fill]) * 32, "big"), ec.SECP256K1())


def pub_hex(fill):
    return key(fill).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint).hex()


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(fill, claims, header=None, high_s=False):
    header = header or {"alg": "ES256K", "typ": "JWT"}
    signing_input = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    der = key(fill).sign(signing_input.encode(), ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    if (s > ORDER // 2) != high_s:
        s = ORDER - s
    return signing_input + "." + b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


IN_TIME = {"iat": NOW - 60, "exp": NOW + 600}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def main():
    write("version", {
        "plain": "1.2.3", "max": "65535.65535.65535", "over": "65536.0.0", "exp": "1e2.0.0",
        "blanks": " 1 . 2 . 3\n", "two": "1.2", "spec_ge": ">=0.0.0", "spec_le": "<=1.2.3",
        "spec_tilde": "~1.2.3", "spec_bad": "=>1.2.3", "hex": "0x1.0o7.(3)", "neg": "-1.0.0",
        "json_list": '["1.0.0", "^2.0.0", 3]', "json_str": '"2.10.0"',
    })

    root_hex = pub_hex(1)
    write("json_requests", {
        "register": "\x00" + json.dumps({"productKey": "fuzz-product-key", "pubKey": root_hex}),
        "register_bad": "\x00" + json.dumps({"productKey": "k", "pubKey": "02" + "00" * 32}),
        "install": "\x01" + json.dumps({"id": "bitcoind", "version": "0.18.1"}),
        "install_num": "\x01" + json.dumps({"id": 5, "version": "x"}),
        "update": "\x02" + json.dumps({"versionSpecification": ">=0.1.0"}),
        "update_bad": "\x02" + json.dumps({"versionSpecification": "latest"}),
        "config": "\x03" + json.dumps({"rpc": {"user": "true", "port": 8332, "f": 1.5,
                                               "list": [None, False, "123", "null", "~"]},
                                       "empty": {}, "key with: colon": "- dash"}),
        "config_scalar": "\x03\"2020-01-01\"",
    })

    write("bearer", {
        "root": "Bearer " + token(1, IN_TIME),
        "high_s": "Bearer " + token(2, IN_TIME, high_s=True),
        "expired": "Bearer " + token(1, {"iat": NOW - 7200, "exp": NOW - 3600}),
        "no_exp": "Bearer " + token(1, {"iat": NOW - 60, "sub": "x"}),
        "fraction": "Bearer " + token(2, {"iat": NOW - 0.5, "exp": NOW + 0.25, "aud": ["a"]}),
        "alg_none": "Bearer " + b64(b'{"alg":"none"}') + "." + b64(b"{}") + ".",
        "unknown_key": "Bearer " + token(9, IN_TIME),
        "lowercase": "bearer " + token(1, IN_TIME),
        "five_parts": "Bearer a.b.c.d.e",
    })

    write("settings", {
        "port": "port: 8443\n",
        "database": "database:\n  poolsize: 4\n",
        "env": 'port: "_env:YESOD_PORT:3000"\nap-password: "_env:AP_PASSWORD:x"\n'
               '\x00YESOD_PORT=8080\nAP_PASSWORD=12345\nDISABLE_AUTH=true\n',
        "env_bad": "\x00YESOD_PORT=70000\nAPP_MGR_VERSION_SPEC=latest\n",
        "no_default": 'agent-dir: "_env:NOT_SET"\n',
        "types": "detailed-logging: ~\nshould-log-all: 'true'\nhost: '!6'\n",
        "whole": "database: {database: a.sqlite3, poolsize: 2}\nhost: '*'\nport: 1\n"
                 "ip-from-header: true\nap-password: p\nregistry-host: r\nregistry-port: 2\n"
                 "agent-dir: /a\ndisable-auth: false\napp-mgr-version-spec: '<9.0.0'\n",
    })

    status = {"bitcoind": {"version": "0.18.1", "status": "RUNNING", "tor_address": "b.onion",
                           "configured": True}}
    write("appmgr_output", {
        "list": "\x00" + json.dumps(status) + "\n",
        "list_empty": "\x00{}",
        "list_bad": "\x00" + json.dumps({"a": {"version": "1.0", "status": "running"}}),
        "version": "\x01" + "0.2.0\n",
        "version_fail": "\xfe" + "0.2.0",
        "config": "\x02" + json.dumps({"config": {"spec": {"a": {"type": "string"}},
                                                  "config": {"a": "b"}}}) + " trailing",
        "config_bad": "\x02" + json.dumps({"spec": {}}),
    })

    write("registry_catalogue", {
        "yaml": "bitcoind:\n  title: Bitcoin\n  description: {short: s, long: l}\n"
                "  icon-type: png\n  version-info:\n    - version: 0.18.1\n"
                "      release-notes: notes\n",
        "json": json.dumps({"lnd": {"title": "L", "description": {"short": "s", "long": "l"},
                                    "icon-type": ".svg",
                                    "version-info": [{"version": "0.9.0", "release-notes": ""}]}}),
        "empty_versions": "a: {title: t, description: {short: s, long: l}, icon-type: '',"
                          " version-info: []}\n",
        "latest": json.dumps({"version": "0.3.0"}),
        "not_yaml": "a: [\n",
    })

    cut = "\x03\x40\x60\x70"
    write("catalogue_stream", {
        "yaml": cut + "bitcoind:\n  title: Bitcoin \u20ac\n  description: {short: s, long: l}\n"
                "  icon-type: png\n  version-info:\n    - &v {version: 0.18.1, release-notes: x}\n"
                "lnd: {title: L, description: {short: s, long: l}, icon-type: svg,"
                " version-info: [*v]}\n",
        "json": cut + json.dumps({"lnd": {"title": "L", "description": {"short": "s", "long": "l"},
                                          "icon-type": ".svg",
                                          "version-info": [{"version": "0.9.0",
                                                            "release-notes": ""}]}}),
        "failing": cut + "b: {title: [x]}\na: 3\n~: x\n",
        "not_yaml": cut + "a: [\n",
    })

    write("routes", {
        "start": "/v0/apps/installed/bitcoind/start",
        "config": "/v0/apps/installed/a%2Fb/config?x=1&y",
        "dashes": "/v0/apps/available/--",
        "slashes": "/v0//apps/installed/",
        "query": "/version?spec=%3E%3D0.1.0&a+b=c%20d&=",
        "show": 'StartServerAppR "x\\ny"',
        "show_paren": '(AppConfigR "\\1234\\&5")',
    })

    bearer = "Authorization: Bearer " + token(1, IN_TIME) + "\n"
    guest = "Authorization: Bearer " + token(2, IN_TIME) + "\n"
    json_type = "Content-Type: application/json\n"
    write("pipeline", {
        "version": "GET /version\nHost: agent.local\n\n",
        "head": "!HEAD /version\nAccept-Encoding: gzip\n\n",
        "installed": "GET /v0/apps/installed\n" + bearer + "\n",
        "server": "GET /v0\n" + guest + "\n",
        "start": "POST /v0/apps/installed/lnd/start\n" + bearer + "\n",
        "stop": "POST /v0/apps/installed/bitcoind/stop?_method=POST\n" + bearer + "\n",
        "config_get": "GET /v0/apps/installed/bitcoind/config\n" + bearer + "\n",
        "config_patch": "PATCH /v0/apps/installed/bitcoind/config\n" + bearer + json_type +
                        "\n" + json.dumps({"rpc": "y"}),
        "install": "POST /v0/apps/install\n" + bearer + json_type + "Content-Length: 0\n\n" +
                   json.dumps({"id": "lnd", "version": "0.9.0"}),
        "available": "GET /v0/apps/available\n" + bearer + "\n",
        "available_id": "GET /v0/apps/available/bitcoind\n\n",
        "update": "POST /v0/update\n" + bearer + json_type + "\n" +
                  json.dumps({"versionSpecification": ">=0.1.0"}),
        "register": "POST /v0/register\n" + json_type + "\n" +
                    json.dumps({"productKey": "fuzz-product-key", "pubKey": root_hex}),
        "tor": "!GET /v0/tor?_accept=application/json\nX-Forwarded-For: 10.0.0.1\n\n",
        "preflight": "OPTIONS /v0/apps/installed\nOrigin: https://app\n"
                     "Access-Control-Request-Method: POST\n"
                     "Access-Control-Request-Headers: Authorization, X-Other\n\n",
        "redirect": "POST /v0//register/?a=b\nHost: h\n\n",
        "bad_method": "DELETE /v0/tor\nCookie: _SESSION=abc\n\n",
    })


if __name__ == "__main__":
    main()
