<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh" sourcelanguage="en">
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
