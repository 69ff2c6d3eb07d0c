<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>TMainForm</name>
    <message>
        <source>終了</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>ステータス</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>ワープ</source>
        <translation>Warp</translation>
    </message>
    <message>
        <source>ナイトライダー</source>
        <translation>Sweeping bar</translation>
    </message>
    <message>
        <source>フラッシング</source>
        <translation>Flashing</translation>
    </message>
    <message>
        <source>レベルメータ &gt;&gt;&gt;</source>
        <translation>Level meter &gt;&gt;&gt;</translation>
    </message>
    <message>
        <source>レベルメータ &lt;&lt;&lt;</source>
        <translation>Level meter &lt;&lt;&lt;</translation>
    </message>
    <message>
        <source>右へローテイト</source>
        <translation>Rotate right</translation>
    </message>
    <message>
        <source>左へローテイト</source>
        <translation>Rotate left</translation>
    </message>
    <message>
        <source>スピード</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>20-500</source>
        <translation>20-500</translation>
    </message>
    <message>
        <source>ミリ秒、20～500</source>
        <translation>milliseconds, 20 to 500</translation>
    </message>
    <message>
        <source>mS</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>Speed Set</source>
        <translation>Speed Set</translation>
    </message>
    <message>
        <source>USBポート</source>
        <translation>USB Port</translation>
    </message>
    <message>
        <source>USBスキャン</source>
        <translation>USB Scan</translation>
    </message>
    <message>
        <source>ダブルクリックでオープン</source>
        <translation>Double-click to open</translation>
    </message>
    <message>
        <source>USBモジュール一覧</source>
        <translation>USB modules</translation>
    </message>
    <message>
        <source>S</source>
        <translation>S</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>記述</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>シリアルＮｏ</source>
        <translation>Serial No</translation>
    </message>
    <message>
        <source>&#x3000;選択USB情報&#x3000;</source>
        <translation> Selected USB device </translation>
    </message>
    <message>
        <source>Index</source>
        <translation>Index</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>Desc.</translation>
    </message>
    <message>
        <source>SerialNo</source>
        <translation>Serial No</translation>
    </message>
    <message>
        <source>点灯</source>
        <translation>lit</translation>
    </message>
    <message>
        <source>消灯</source>
        <translation>unlit</translation>
    </message>
    <message>
        <source>押下</source>
        <translation>pressed</translation>
    </message>
    <message>
        <source>解放</source>
        <translation>released</translation>
    </message>
    <message>
        <source>USB Not Select</source>
        <translation>No USB selected</translation>
    </message>
    <message>
        <source>%1 の接続待ち</source>
        <translation>Waiting for %1</translation>
    </message>
    <message>
        <source>仮想モジュールなし</source>
        <translation>No virtual modules</translation>
    </message>
</context>
<context>
    <name>lumbus_module::ModuleWindow</name>
    <message>
        <source>Lumbus 仮想モジュール %1</source>
        <translation>Lumbus virtual module %1</translation>
    </message>
    <message>
        <source>シリアル: %1
記述: %2</source>
        <translation>Serial: %1
Description: %2</translation>
    </message>
    <message>
        <source>接続済み: プログラム待ち</source>
        <translation>Attached: waiting for a program</translation>
    </message>
    <message>
        <source>切断</source>
        <translation>Detached</translation>
    </message>
    <message>
        <source>プログラムがオープン中</source>
        <translation>Open by a program</translation>
    </message>
</context>
</TS>
