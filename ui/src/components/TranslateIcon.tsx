/** The translate page's icon: two speech bubbles holding an Arabic-script letter and a Latin one. */
export function TranslateIcon({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M3 4h9a1.5 1.5 0 0 1 1.5 1.5v6A1.5 1.5 0 0 1 12 13H7l-3 2.5V13H3a1.5 1.5 0 0 1-1.5-1.5v-6A1.5 1.5 0 0 1 3 4z" />
      <path d="M16 9h5a1.5 1.5 0 0 1 1.5 1.5v6A1.5 1.5 0 0 1 21 18h-1v2.5L17 18h-5a1.5 1.5 0 0 1-1.5-1.5V15" />
      <text
        x="7.5"
        y="10.4"
        textAnchor="middle"
        fontSize="7"
        fontFamily="'Noto Sans Arabic', sans-serif"
        fill="currentColor"
        stroke="none"
      >
        ئ
      </text>
      <text
        x="16.6"
        y="15.9"
        textAnchor="middle"
        fontSize="6.5"
        fontWeight="700"
        fontFamily="'Inter Variable', sans-serif"
        fill="currentColor"
        stroke="none"
      >
        A
      </text>
    </svg>
  );
}
