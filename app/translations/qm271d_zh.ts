<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh" sourcelanguage="en">
<context>
    <name>app::BytesWindow</name>
    <message>
        <source>Bytes</source>
        <translation>字节</translation>
    </message>
    <message>
        <source>Each chunk: its time, direction and length, then rows of 16 bytes: the offset, the bytes in hexadecimal and as ASCII</source>
        <translation>每块：时间、方向和长度，然后每行 16 字节：偏移、十六进制和 ASCII</translation>
    </message>
    <message>
        <source>This connection, since its connect: %1 bytes sent, %2 bytes received</source>
        <translation>本次连接（自连接起）：已发送 %1 字节，已接收 %2 字节</translation>
    </message>
</context>
<context>
    <name>app::LogFind</name>
    <message>
        <source>Previous</source>
        <translation>上一个</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>下一个</translation>
    </message>
    <message>
        <source>Close the find bar</source>
        <translation>关闭查找栏</translation>
    </message>
    <message>
        <source>Find bar</source>
        <translation>查找栏</translation>
    </message>
    <message>
        <source>Text to find</source>
        <translation>查找内容</translation>
    </message>
    <message>
        <source>Matches</source>
        <translation>匹配数</translation>
    </message>
</context>
<context>
    <name>app::LogView</name>
    <message>
        <source>Save As</source>
        <translation>保存为</translation>
    </message>
    <message>
        <source>Save As…</source>
        <translation>保存为…</translation>
    </message>
    <message>
        <source>Show Times</source>
        <translation>显示时间</translation>
    </message>
    <message>
        <source>Show Bytes</source>
        <translation>显示字节</translation>
    </message>
    <message>
        <source>Bytes — Send log</source>
        <translation>字节 — 数据发送缓冲区</translation>
    </message>
    <message>
        <source>Bytes — Receive log</source>
        <translation>字节 — 数据接收缓冲区</translation>
    </message>
    <message>
        <source>sent</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>received</source>
        <translation>接收</translation>
    </message>
    <message>
        <source>1 byte</source>
        <translation>1 字节</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 字节</translation>
    </message>
    <message>
        <source>reply %1</source>
        <translation>响应 %1</translation>
    </message>
    <message>
        <source>Only part is shown: the first %1 chunks (%2 bytes) of the %3 lines selected. At most %4 chunks or %5 bytes are shown at once.</source>
        <translation>只显示了一部分：所选 %3 行中的前 %1 块（%2 字节）。一次最多显示 %4 块或 %5 字节。</translation>
    </message>
    <message>
        <source>The log is empty.</source>
        <translation>日志是空的。</translation>
    </message>
    <message>
        <source>This line has no bytes: it was typed, or nothing went out for it.</source>
        <translation>这一行没有字节：它是输入的，或者没有为它发送任何内容。</translation>
    </message>
    <message>
        <source>These lines have no bytes: they were typed, or nothing went out for them.</source>
        <translation>这些行没有字节：它们是输入的，或者没有为它们发送任何内容。</translation>
    </message>
    <message>
        <source>Show Reply Times</source>
        <translation>显示响应时间</translation>
    </message>
    <message>
        <source>Find…</source>
        <translation>查找…</translation>
    </message>
    <message>
        <source>Capture to File…</source>
        <translation>记录到文件…</translation>
    </message>
    <message>
        <source>Capture to File (an existing file is appended to)</source>
        <translation>记录到文件（已有的文件只在末尾追加）</translation>
    </message>
</context>
<context>
    <name>app::TimeGutter</name>
    <message>
        <source>Line times</source>
        <translation>行时间</translation>
    </message>
    <message>
        <source>Reply times</source>
        <translation>响应时间</translation>
    </message>
</context>
</TS>
