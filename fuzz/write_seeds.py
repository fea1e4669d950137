#!/usr/bin/env python3
"""Writes each fuzz target's seed corpus into fuzz/corpus/<target>/ (small files, committed).

Run it again after changing a seed here; the fuzzers' own finds are never written to the repository.
"""
import bz2
import gzip
import lzma
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def ipv4(protocol, ttl, src, dst=(198, 51, 100, 1), payload=b"", total=None):
    header_len = 20
    length = total if total is not None else header_len + len(payload)
    return struct.pack("!BBHHHBBH4B4B", 0x45, 0, length, 1, 0, ttl, protocol, 0, *src, *dst) + payload


def ipv6(next_header, hop, src_last, extensions=b"", payload=b""):
    source = bytes.fromhex("20010db8000000000000000000000000")[:15] + bytes([src_last])
    destination = bytes.fromhex("20010db8ffff00000000000000000001")
    body = extensions + payload
    return struct.pack("!IHBB", 0x60000000, len(body), next_header, hop) + source + destination + body


def text_list():
    put("fuzz_text_list", "crlf", "128\r\n64\r\n")
    put("fuzz_text_list", "mixed_breaks", "a\nb\rc\r\n\r\nlast")
    put("fuzz_text_list", "cr_then_lf", "x\r\r\ny\n\r")
    put("fuzz_text_list", "nul", "ab\r\n\0cd\r\n")
    put("fuzz_text_list", "blanks", "  255  \r\n\r\n032\r\n")


def integer_text():
    for name, text in [("zero", "0"), ("min", "-2147483648"), ("max", "2147483647"),
                       ("over", "2147483648"), ("hex_dollar", "$FFFFFFFF"), ("hex_0x", "0x1A"),
                       ("hex_x", "xff"), ("blanks_sign", "   +0042"), ("prefix_only", "0x"),
                       ("sign_prefix", "-$1"), ("zeros", "000000000000000000007"),
                       ("hex_zeros", "$0000000000FFFFFFFF"), ("trailing_blank", "12 "),
                       ("nul_in_text", "-\x03\x00")]:
        put("fuzz_integer_text", name, text)


def ini_file():
    # The value to write comes first, ended by a backslash and one more byte; the file follows.
    put("fuzz_ini_file", "config", "283\\x[Pos]\r\nLeft=283\r\nTop=210\r\n[NAT]\r\nTTL=10\r\nTCP=1\r\n"
        "UDP=1\r\n[Web]\r\nLimit=0\r\n")
    put("fuzz_ini_file", "comments_quotes", "\"q\"\\x; comment\n# other\n[a]\n k = ' v ' \n[A]\nk=2\nb=0x1A")
    put("fuzz_ini_file", "no_section", "v\\xk=1\nb=2")
    put("fuzz_ini_file", "no_line_end", "1\\x[b]")
    put("fuzz_ini_file", "binary", b"\x00\\x[k]\x00\r\r\nk=\x00\xff\n=\n[\n]")


def classifier():
    put("fuzz_classifier", "tcp_127", ipv4(6, 127, (10, 0, 0, 5)) + b"\0" * 4)
    put("fuzz_classifier", "udp_64", ipv4(17, 64, (192, 168, 1, 254)) + b"\0" * 8)
    put("fuzz_classifier", "icmp", ipv4(1, 3, (10, 0, 0, 1)) + b"\0" * 8)
    put("fuzz_classifier", "short", ipv4(6, 1, (1, 2, 3, 4))[:23])
    put("fuzz_classifier", "ipv6_hop_by_hop_tcp", ipv6(0, 63, 5, bytes([6, 0, 1, 4, 0, 0, 0, 0]), b"\0" * 20))
    put("fuzz_classifier", "ipv6_fragment", ipv6(44, 127, 6, bytes([17, 0, 0, 1, 0, 0, 0, 9]), b"\0" * 8))


APACHE = ('10.0.0.7 - - [18/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 512 "-" "Mozilla/4.0 (compatible)"\n'
          '10.0.0.7 - - [18/Dec/2026:10:00:01 +0000] "GET /a HTTP/1.1" 200 12 "-" "curl/7.88.1"\n'
          '10.0.0.12 - - [18/Dec/2026:10:00:02 +0000] "GET / HTTP/1.1" 404 0 "-" "MOZILLA/4.0 (COMPATIBLE)"\n')


def log_scan():
    # The last byte chooses the limit and where the input is split.
    put("fuzz_log_scan", "combined", APACHE + "\x01")
    put("fuzz_log_scan", "odd_lines", '\r\n noblank\n=x "a\\"b"\n1.2.3.4 "x\r5.6.7.8 \0tail\x02')
    put("fuzz_log_scan", "gzip", gzip.compress(APACHE.encode(), mtime=0) + b"\x01")
    put("fuzz_log_scan", "gzip_two_members",
        gzip.compress(APACHE[:60].encode(), mtime=0) + gzip.compress(APACHE[60:].encode(), mtime=0) + b"\x00")


def log_format():
    # The first byte picks the kind (its low four bits: 0 JSON, 1 Apache, 2 nginx, 3 vhost_combined, 4
    # on the logs known by name; 0x20: the client from the forwarding headers); the text up to the
    # first LF is the format string.
    put("fuzz_log_format", "apache_timed",
        "\x01" + '%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i" %D\n' +
        APACHE.replace('"\n', '" 50\n') + "bad line\n")
    put("fuzz_log_format", "apache_forwarded",
        "\x21" + '%h "%{X-Forwarded-For}i" "%{User-Agent}i"\n'
        '127.0.0.1 "203.0.113.5, 10.0.0.1" "A"\n127.0.0.1 "-" "B"\n10.0.0.2 "[2001:db8::1]:80" "C"\n')
    put("fuzz_log_format", "nginx_main",
        "\x02" + '- $remote_user [$time_local] "$request" $status "$http_user_agent" "$http_x_forwarded_for"\n'
        '10.0.0.1 - - [18/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 "A\\x22" "-"\n')
    put("fuzz_log_format", "json_caddy",
        "\x20\n"
        '{"request":{"remote_ip":"127.0.0.1","headers":{"User-Agent":["curl"],"X-Forwarded-For":["1.2.3.4"]}}}\n'
        '{"ClientHost":"10.1.1.1","request_User-Agent":"T"}\n{"remote_addr":"10.2.2.2","http_user_agent":"\\u00e9"}\n'
        "[]\n{\n")
    # JSON by pointers of the user's (0x10): an array's place, an escaped "/", repeated keys, escapes.
    put("fuzz_log_format", "json_pointers",
        "\x10ips.1,/b~1c/0\n"
        '{"ips":["10.0.0.1","10.0.0.2"],"ua":["A"],"n":[1,{"m":[]}]}\n'
        '{"b/c":["10.0.0.3"],"http_user_agent":"B\\/C","http_user_agent":"D"}\n'
        '{"remote\\u005faddr":"x","ips":[1,"10.0.0.4"],"ua":"E\\"F"} {}\n')
    # The logs known by name (first byte 4 to 13: w3c, cloudfront, zeek, suricata, caddy, traefik,
    # alb, elb, haproxy, auto), each with a header, a line of another shape and a line cut short.
    w3c = ("#Version: 1.0\n#Fields: date time c-ip cs(User-Agent) cs(X-Forwarded-For)\n"
           "2026-12-18 10:00:00 192.0.2.1 Mozilla/5.0+(X11) -\n2026-12-18 10:00:00 192.0.2.1 curl\n"
           "#Fields: date time cs(User-Agent) c-ip\n2026-12-18 10:00:00 A 192.0.2.2\n")
    put("fuzz_log_format", "w3c", "\x04\n" + w3c)
    put("fuzz_log_format", "w3c_forwarded", "\x24\n" + w3c.replace(" -\n", " 203.0.113.9\n"))
    put("fuzz_log_format", "cloudfront",
        "\x05\n#Version: 1.0\n#Fields: date time x-edge-location sc-bytes c-ip cs-method cs(Host) cs-uri-stem "
        "sc-status cs(Referer) cs(User-Agent)\n2019-12-04\t21:02:31\tLAX1\t392\t192.0.2.100\tGET\th\t/\t200\t-\t"
        "Mozilla/5.0%20(X11)%2\n2019-12-04\t21:02:31\tLAX1\n")
    put("fuzz_log_format", "zeek",
        "\x06\n#separator \\x09\n#fields\tts\tid.orig_h\tuser_agent\n#types\ttime\taddr\tstring\n"
        "1.0\t192.168.1.5\tBot\\x09v1\n1.1\t192.168.1.5\n{\"id.orig_h\":\"10.0.0.1\",\"user_agent\":\"J\"}\n#close\tx\n")
    put("fuzz_log_format", "suricata",
        '\x07\n{"event_type":"http","src_ip":"10.0.0.5","http":{"http_user_agent":"A"}}\n'
        '{"event_type":"dns","src_ip":"10.0.0.5"}\n{"event_type":"http","src_ip":"10.0.0.6","http":{}}\n{"event_t\n')
    put("fuzz_log_format", "caddy",
        '\x28\n{"request":{"remote_ip":"127.0.0.1","client_ip":"203.0.113.5","headers":{"User-Agent":["curl"],'
        '"X-Forwarded-For":["203.0.113.5"]}}}\n{"msg":"server running"}\n')
    put("fuzz_log_format", "traefik",
        '\x09\n{"ClientHost":"192.0.2.44","request_User-Agent":"curl"}\n'
        '192.0.2.45 - - [18/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 12 "-" "curl" 1 "r@docker" "http://s:80" 3ms\n')
    put("fuzz_log_format", "alb",
        '\x0a\nhttp 2018-07-02T22:23:00.186641Z app/lb/1 192.168.131.39:2817 10.0.0.1:80 0.000 0.001 0.000 200 200 '
        '34 366 "GET http://x:80/ HTTP/1.1" "curl/7.46.0" - - arn "Root=1" "-" "-" 0\nh2 2018 app 2001:db8::1:2819\n')
    put("fuzz_log_format", "elb",
        '\x0b\n2015-05-13T23:39:43.945958Z lb 192.168.131.39:2817 10.0.0.1:80 0.000073 0.001048 0.000057 200 200 0 '
        '29 "GET http://x:80/ HTTP/1.1" "curl/7.38.0" - -\n2015-05-13T23:39:43.945958Z lb 1.2.3.4:5 - -1 -1 -1 - - 0 0 "- - - " "-"\n')
    put("fuzz_log_format", "haproxy",
        '\x1c\nFeb  6 12:14:14 localhost haproxy[14389]: 10.0.1.2:33317 [06/Feb/2009:12:14:14.655] http-in '
        'static/srv1 10/0/30/69/109 200 2750 - - ---- 1/1/1/1/0 0/0 {curl/8.5.0|example.com} {} "GET / HTTP/1.1"\n'
        '[2001:db8::5]:40000 [18/Dec/2026:10:00:00.123] fe be/s1 0/0/0/1/1 200 5 - - ---- 1/1/0/0/0 0/0 {Wget\n')
    put("fuzz_log_format", "auto_w3c", "\x0d\n" + w3c)
    put("fuzz_log_format", "auto_eve", '\x0d\n{"event_type":"http","src_ip":"10.0.0.5","http":{"http_user_agent":"A"}}\n')


def pcap_file(linktype, frames, nano=False):
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    out = struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, linktype)
    for i, frame in enumerate(frames):
        out += struct.pack("<IIII", 1766052000 + i, i, len(frame), len(frame)) + frame
    return out


def capture_file():
    eth = b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x08\x00"
    vlan = b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x81\x00\x00\x05\x08\x00"
    udp = ipv4(17, 63, (198, 51, 100, 2), payload=b"\0" * 40)
    tcp = ipv4(6, 127, (10, 0, 0, 5), payload=b"\0" * 20)
    put("fuzz_capture_file", "ethernet", pcap_file(1, [eth + udp, eth + tcp, eth + ipv4(1, 64, (1, 1, 1, 1))]))
    put("fuzz_capture_file", "vlan_padding", pcap_file(1, [vlan + tcp, eth + ipv4(17, 5, (9, 9, 9, 9)) + b"\0" * 30]))
    put("fuzz_capture_file", "raw_nano", pcap_file(101, [udp, tcp[:10]], nano=True))
    put("fuzz_capture_file", "cooked", pcap_file(113, [b"\0\0\0\1\0\6\2\0\0\0\0\1\0\0\x08\x00" + udp]))
    put("fuzz_capture_file", "too_long", pcap_file(1, [eth + ipv4(17, 1, (7, 7, 7, 7), payload=b"\0" * 1600)]))
    # Compressed captures, told by content and decoded on the way.
    ethernet = pcap_file(1, [eth + udp, eth + tcp])
    put("fuzz_capture_file", "ethernet_gzip", gzip.compress(ethernet, mtime=0))
    put("fuzz_capture_file", "ethernet_xz", lzma.compress(ethernet))
    put("fuzz_capture_file", "ethernet_bzip2", bz2.compress(ethernet))
    # Single frames: a byte for the link type (an index into the target's list), a byte for the wire
    # length (below 128: that much longer than captured; from 128: shorter), then the frame.
    put("fuzz_capture_file", "frame_ethernet_padded", bytes([0, 0]) + eth + ipv4(6, 3, (1, 2, 3, 4)) + b"\0" * 26)
    put("fuzz_capture_file", "frame_sll2_cut", bytes([2, 40]) + b"\x08\x00" + b"\0" * 18 + udp[:30])
    put("fuzz_capture_file", "frame_null", bytes([6, 0]) + b"\x02\0\0\0" + tcp)
    eth6 = b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x86\xdd"
    syn6 = ipv6(60, 63, 7, bytes([6, 0, 1, 4, 0, 0, 0, 0]),
                struct.pack("!HHIIBBHHH", 40000, 443, 1, 0, 0x60, 0x02, 64800, 0, 0) + bytes([2, 4, 5, 0xa0]))
    put("fuzz_capture_file", "ipv6_ethernet", pcap_file(1, [eth6 + syn6, eth6 + ipv6(17, 127, 8, payload=b"\0" * 8),
                                                           eth6 + ipv6(58, 255, 9, payload=bytes([135]) + b"\0" * 23)]))
    put("fuzz_capture_file", "frame_raw_ipv6", bytes([3, 0]) + ipv6(0, 64, 10, bytes([17, 0, 0xc2, 4, 0, 1, 0, 0]),
                                                                 b"\0" * 8))


def report_html():
    put("fuzz_report_html", "hostile-agent", "<script>alert(1)</script>")
    put("fuzz_report_html", "latin1-and-separators", b"caf\xe9 \xe2\x80\xa8 a&b \"q\" \x01")
    put("fuzz_report_html", "browser", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0")


def partial():
    put("fuzz_partial", "pairs_tsv", "#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n"
        "0\t1\t10.0.0.1\tMozilla\n0\t2\t10.0.0.1\tmozilla\n0\t3\t\tback\\\\slash\\ttab\n0\t4\thost\tUA=x\n")
    put("fuzz_partial", "pairs_json", '{"kelvane_partial":"pairs","version":1}\n'
        '{"part":0,"seq":1,"address":"10.0.0.1","browser":"caf\\u00e9 \\"q\\" \\ud83d\\ude00"}\n'
        '{"part":0,"seq":2,"address":"\xc3\xa9","browser":""}\n')
    put("fuzz_partial", "counts_tsv", "#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n"
        "2026-01-01T00:00:00.000000000Z\t10.0.0.1\t12\n2262-04-11T23:47:16.854775807Z\t255.255.255.255\t18446744073709551615\n")
    put("fuzz_partial", "counts_json", '{"kelvane_partial":"counts","version":1}\n'
        '{"time":"1969-12-31T23:59:59.999999999Z","address":"0.0.0.0","suspects":3}\n')


def flow_messages():
    def field_list(fields):
        return b"".join(struct.pack(">HH", e, n) for e, n in fields)

    def flowset(set_id, body):
        return struct.pack(">HH", set_id, len(body) + 4) + body

    def ipfix(sets, domain=1):
        return struct.pack(">HHIII", 10, len(sets) + 16, 1000, 1, domain) + sets

    def v9(sets):
        return struct.pack(">HHIIII", 9, 1, 60000, 1000, 1, 7) + sets

    def framed(*messages):
        return b"".join(struct.pack(">H", len(m)) + m for m in messages)

    fields = [(8, 4), (12, 4), (4, 1), (7, 2), (11, 2), (2, 4), (52, 1), (53, 1)]
    template = flowset(2, struct.pack(">HH", 256, len(fields)) + field_list(fields))
    record = bytes([192, 0, 2, 1, 10, 0, 0, 1, 6]) + struct.pack(">HHI", 40000, 80, 3) + bytes([63, 64])
    data = flowset(256, record * 2)
    options = flowset(3, struct.pack(">HHH", 300, 2, 1) + field_list([(149, 4), (305, 4)]))
    sampling = flowset(300, struct.pack(">II", 1, 10))
    withdraw = flowset(2, struct.pack(">HH", 256, 0))
    variable = flowset(2, struct.pack(">HH", 257, 3) + field_list([(8, 4), (82, 65535), (0x8007, 2)]) +
                       struct.pack(">I", 29305))
    put("fuzz_flow_messages", "template_data", framed(ipfix(template + data)))
    put("fuzz_flow_messages", "data_first", framed(ipfix(data), ipfix(template)))
    put("fuzz_flow_messages", "sampling", framed(ipfix(options + sampling + template + data)))
    put("fuzz_flow_messages", "withdrawal", framed(ipfix(template), ipfix(withdraw), ipfix(data)))
    put("fuzz_flow_messages", "variable", framed(ipfix(variable + flowset(257, bytes([192, 0, 2, 1, 2, 65, 66, 0, 1])))))
    v9_template = flowset(0, struct.pack(">HH", 256, 3) + field_list([(8, 4), (2, 4), (22, 4)]))
    put("fuzz_flow_messages", "netflow_v9", framed(v9(v9_template + flowset(256, bytes([192, 0, 2, 1, 0, 0, 0, 5, 0, 0, 0xC3, 0x50])))))
    put("fuzz_flow_messages", "ipfix_file", ipfix(template + data) + ipfix(data))
    biflow = flowset(2, struct.pack(">HH", 258, 4) + field_list([(8, 4), (12, 4), (2, 4)]) + struct.pack(">HH", 0x8002, 4)
                     + struct.pack(">I", 29305) + field_list([(192, 1)]))
    put("fuzz_flow_messages", "biflow", framed(ipfix(biflow + flowset(258, bytes([192, 0, 2, 1, 10, 0, 0, 1, 0, 0, 0, 3,
                                                                                0, 0, 0, 4, 63])))))


if __name__ == "__main__":
    wanted = set(sys.argv[1:])
    for writer in (text_list, integer_text, ini_file, classifier, log_scan, log_format, capture_file,
                   report_html, partial, flow_messages):
        if not wanted or writer.__name__ in wanted:
            writer()
