#!/usr/bin/env python3
"""Writes the requests of a combined access log in each log format known by name, a line per request.

usage: log_formats.py COMBINED_LOG OUTPUT_DIR [NAME...]

Writes OUTPUT_DIR/<name>.log (only the NAMEs given, if any) for w3c, cloudfront, alb, elb, zeek (TSV), zeek-json, suricata, haproxy,
caddy, traefik and json (nginx's escape=json), each as its server writes it (headers, escapes), with the same client and browser
per line as the combined log, so that a scan by each format lists the same addresses and counts.
"""
import json
import re
import sys
from urllib.parse import quote

FIELD = r'"((?:[^"\\]|\\.)*)"'
LINE = re.compile(r'^(\S+) \S+ \S+ \[([^\]]*)\] ' + FIELD + r' (\S+) (\S+) ' + FIELD + ' ' + FIELD + '$')


def plain(s):
    return s.replace('\\"', '"').replace('\\\\', '\\')


def requests(path):
    for text in open(path, encoding='latin-1'):
        m = LINE.match(text.rstrip('\n'))
        if m:
            yield m[1], m[3], m[4], m[5], plain(m[7]), m[2], plain(m[6])


def main():
    src, out = sys.argv[1], sys.argv[2]
    names = ['w3c', 'cloudfront', 'alb', 'elb', 'zeek', 'zeek-json', 'suricata', 'haproxy', 'caddy', 'traefik',
             'json']
    wanted = set(sys.argv[3:]) or set(names)

    class Nowhere:
        def write(self, _):
            pass

        def close(self):
            pass

    files = {n: open(f'{out}/{n}.log', 'w', encoding='latin-1') if n in wanted else Nowhere() for n in names}
    files['w3c'].write('#Software: Microsoft Internet Information Services 10.0\n#Version: 1.0\n'
                       '#Date: 2024-03-01 00:00:00\n#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query '
                       's-port cs-username c-ip cs(User-Agent) cs(Referer) sc-status sc-substatus '
                       'sc-win32-status time-taken\n')
    files['cloudfront'].write('#Version: 1.0\n#Fields: date time x-edge-location sc-bytes c-ip cs-method cs(Host) '
                              'cs-uri-stem sc-status cs(Referer) cs(User-Agent) cs-uri-query cs(Cookie) '
                              'x-edge-result-type x-edge-request-id x-host-header cs-protocol cs-bytes time-taken '
                              'x-forwarded-for ssl-protocol ssl-cipher\n')
    files['zeek'].write('#separator \\x09\n#set_separator\t,\n#empty_field\t(empty)\n#unset_field\t-\n#path\thttp\n'
                        '#open\t2024-03-01-00-00-00\n#fields\tts\tuid\tid.orig_h\tid.orig_p\tid.resp_h\tid.resp_p\t'
                        'trans_depth\tmethod\thost\turi\treferrer\tversion\tuser_agent\torigin\trequest_body_len\t'
                        'response_body_len\tstatus_code\n#types\ttime\tstring\taddr\tport\taddr\tport\tcount\t'
                        'string\tstring\tstring\tstring\tstring\tstring\tstring\tcount\tcount\tcount\n')
    for i, (ip, request, status, size, agent, time, referer) in enumerate(requests(src)):
        # nginx's escape=json with its variables' names, before the size is made a number.
        files['json'].write(json.dumps({"time": time, "remote_addr": ip, "request": plain(request), "status": int(status),
                                        "body_bytes_sent": size, "http_referer": referer, "http_user_agent": agent},
                                       separators=(',', ':')) + '\n')
        parts = request.split(' ')
        method, uri = (parts + ['-', '-'])[:2]
        size = '0' if size == '-' else size
        w3c_agent = agent.replace(' ', '+')
        files['w3c'].write(f'2024-03-01 00:00:{i % 60:02d} 10.0.0.5 {method} {uri} - 443 - {ip} '
                           f'{w3c_agent or "-"} - {status} 0 0 {i % 97}\n')
        files['cloudfront'].write(f'2024-03-01\t00:00:{i % 60:02d}\tLAX1\t{size}\t{ip}\t{method}\td1.cloudfront.net\t'
                                  f'{uri}\t{status}\t-\t{quote(agent, safe="/;:,()=")}\t-\t-\tHit\tQ{i:010d}\t'
                                  f'd1.cloudfront.net\thttps\t23\t0.001\t-\tTLSv1.2\tECDHE-RSA-AES128-GCM-SHA256\n')
        q = agent.replace('"', '\\"')
        files['alb'].write(f'https 2024-03-01T00:00:{i % 60:02d}.000000Z app/lb/50dc6c495c0c9188 {ip}:{40000 + i % 20000} '
                           f'10.0.0.1:80 0.000 0.001 0.000 {status} {status} 34 {size} "{method} https://x:443{uri} '
                           f'HTTP/1.1" "{q}" ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 arn:aws:elasticloadbalancing:x '
                           f'"Root=1-{i:08x}" "x" "-" 0 2024-03-01T00:00:00.000000Z "forward" "-" "-" "10.0.0.1:80" '
                           f'"{status}" "-" "-"\n')
        files['elb'].write(f'2024-03-01T00:00:{i % 60:02d}.000000Z lb {ip}:{40000 + i % 20000} 10.0.0.1:80 0.000073 '
                           f'0.001048 0.000057 {status} {status} 0 {size} "{method} http://x:80{uri} HTTP/1.1" '
                           f'"{q}" - -\n')
        tab_agent = agent.replace('\t', '\\x09') or '(empty)'
        files['zeek'].write(f'1709251200.{i:06d}\tC{i:016x}\t{ip}\t{40000 + i % 20000}\t10.0.0.1\t80\t1\t{method}\t'
                            f'x\t{uri}\t-\t1.1\t{tab_agent}\t-\t0\t{size}\t{status}\n')
        files['zeek-json'].write(json.dumps({'ts': 1709251200 + i / 1e6, 'uid': f'C{i:016x}', 'id.orig_h': ip,
                                             'id.orig_p': 40000 + i % 20000, 'id.resp_h': '10.0.0.1',
                                             'id.resp_p': 80, 'trans_depth': 1, 'method': method, 'host': 'x',
                                             'uri': uri, 'version': '1.1', 'user_agent': agent,
                                             'request_body_len': 0, 'response_body_len': int(size),
                                             'status_code': int(status)}, separators=(',', ':')) + '\n')
        files['suricata'].write(json.dumps({'timestamp': '2024-03-01T00:00:00.000000+0000', 'flow_id': i,
                                            'in_iface': 'eth0', 'event_type': 'http', 'src_ip': ip,
                                            'src_port': 40000 + i % 20000, 'dest_ip': '10.0.0.1', 'dest_port': 80,
                                            'proto': 'TCP', 'tx_id': 0,
                                            'http': {'hostname': 'x', 'url': uri, 'http_user_agent': agent,
                                                     'http_method': method, 'protocol': 'HTTP/1.1',
                                                     'status': int(status), 'length': int(size)}},
                                           separators=(',', ':')) + '\n')
        cap = agent.replace('#', '#23').replace('|', '#7C').replace('{', '#7B').replace('}', '#7D').replace('"', '#22')
        files['haproxy'].write(f'Mar  1 00:00:{i % 60:02d} lb1 haproxy[1234]: {ip}:{40000 + i % 20000} '
                               f'[01/Mar/2024:00:00:{i % 60:02d}.000] fe be/s1 0/0/0/1/1 {status} {size} - - ---- '
                               f'1/1/0/0/0 0/0 {{{cap}|x}} "{request}"\n')
        files['caddy'].write(json.dumps({'level': 'info', 'ts': 1709251200 + i / 1e6,
                                         'logger': 'http.log.access.log0', 'msg': 'handled request',
                                         'request': {'remote_ip': '10.0.0.9', 'remote_port': '41234',
                                                     'client_ip': ip, 'proto': 'HTTP/1.1', 'method': method,
                                                     'host': 'x', 'uri': uri, 'headers': {'User-Agent': [agent]}},
                                         'bytes_read': 0, 'duration': 0.000123, 'size': int(size),
                                         'status': int(status)}, separators=(',', ':')) + '\n')
        files['traefik'].write(json.dumps({'ClientAddr': f'{ip}:{40000 + i % 20000}', 'ClientHost': ip,
                                           'DownstreamStatus': int(status), 'Duration': 1234567,
                                           'RequestMethod': method, 'RequestPath': uri,
                                           'request_User-Agent': agent, 'time': '2024-03-01T00:00:00Z'},
                                          separators=(',', ':')) + '\n')
    for f in files.values():
        f.close()


if __name__ == '__main__':
    main()
